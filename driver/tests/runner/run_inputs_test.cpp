// Prompt and system files: what the run reads from them and what it refuses without waiting.
#include "driver/io/runner/run_inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "driver/domain/config/file_config.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;

class PromptFiles : public ::testing::Test {
 protected:
  fs::path path(const char* name) const { return dir_.path() / name; }

  // The text of the error a prompt list naming only `file` is refused with; empty when read.
  static std::string prompt_refusal(const fs::path& file) {
    RunRequest request;
    request.prompt_files = {file};
    auto prompts = read_prompt_list(request);
    return prompts ? std::string() : fmt_driver_error(prompts.error());
  }

  static std::string system_refusal(const fs::path& file) {
    RunRequest request;
    request.system_file = file;
    auto system = read_system_text(request, FileConfig{});
    return system ? std::string() : fmt_driver_error(system.error());
  }

  base::testing::TempDir dir_;
};

TEST_F(PromptFiles, ARegularFileOrALinkToOneIsRead) {
  base::testing::write_file_text(path("p.md"), "the prompt");
  fs::create_symlink(path("p.md"), path("link.md"));
  RunRequest request;
  request.prompts = {"inline"};
  request.prompt_files = {path("p.md"), path("link.md")};
  auto prompts = read_prompt_list(request);
  ASSERT_TRUE(prompts.has_value()) << fmt_driver_error(prompts.error());
  EXPECT_EQ(*prompts, (std::vector<std::string>{"inline", "the prompt", "the prompt"}));

  request = RunRequest{};
  request.system_file = path("link.md");
  auto system = read_system_text(request, FileConfig{});
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*system, "the prompt");
}

// Each would block the run forever or grow its memory without end if read as it comes.
TEST_F(PromptFiles, AnythingButABoundedRegularFileIsRefusedAtOnceNamingIt) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer ever opens it
  fs::create_directory(path("dir"));
  {
    // Sparse: one byte past the bound costs no disk.
    base::testing::write_file_text(path("big"), "");
    fs::resize_file(path("big"), kMaxInputFileBytes + 1);
    base::testing::write_file_text(path("full"), "");
    fs::resize_file(path("full"), kMaxInputFileBytes);
  }
  struct Case {
    fs::path file;
    std::string cause;
  };
  const std::string too_large = "file is larger than 16777216 bytes";
  const Case cases[] = {
      {path("fifo"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {path("dir"), "not a regular file"},
      {path("big"), too_large},
      {path("missing"), "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(prompt_refusal(c.file),
              "could not read prompt file `" + c.file.string() + "`: " + c.cause);
    EXPECT_EQ(system_refusal(c.file),
              "could not read system prompt file `" + c.file.string() + "`: " + c.cause);
  }
  // Exactly at the bound is still read (its zero bytes are valid text).
  EXPECT_EQ(prompt_refusal(path("full")), "");
}

TEST_F(PromptFiles, StandardInputIsReadUpToTheSameBound) {
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  struct Case {
    const char* source;
    std::string refusal;
  };
  const Case cases[] = {
      {"/dev/zero", "could not read prompt file `<stdin>`: file is larger than 16777216 bytes"},
      {"/dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const int fd = ::open(c.source, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    ::close(fd);
    RunRequest request;
    request.prompts = {"inline"};
    request.prompt_files = {"-"};
    auto prompts = read_prompt_list(request);
    EXPECT_EQ(prompts ? std::string() : fmt_driver_error(prompts.error()), c.refusal);
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace bridlewick
