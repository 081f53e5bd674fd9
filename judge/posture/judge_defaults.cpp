// The judge-side defaults file: where it lives, how it is kept at its exact content under
// concurrent writers, and the list of configuration files a judge-side turn passes to the driver.
//
// The file sits in a shared place (a runtime, cache or temporary directory), so every access goes
// through a descriptor of the checked directory: a directory that another user owns or may write
// to is refused rather than trusted, and no name inside it is followed if it is a link.
#include "judge/posture/judge_defaults.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "judge/posture/judge_environment.hpp"

namespace vantorel {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0644;

std::optional<std::string> set_and_not_empty(const JudgeEnvironment& env, const char* name) {
  auto value = env.driver.env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A unique temporary name for each call, so two writers of one process never share one.
std::string temporary_name() {
  static std::atomic<std::uint64_t> calls{0};
  return fmt::format("{}.{}-{}.partial", kJudgeDefaultsFileName, ::getpid(), calls.fetch_add(1));
}

// Opens the defaults directory, creating it 0700 when missing, and keeps it only when it is a
// directory of its own (no link), owned by this user and closed to group and others.
std::expected<base::UniqueFd, std::string> open_defaults_dir(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
  }
  if (auto made = base::create_dir_with_mode(dir, kDirectoryMode); !made) {
    return std::unexpected(made.error().text);
  }
  const int raw = base::retry_on_eintr(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return std::unexpected(fmt::format(
          "`{}` is not a directory of its own (a symbolic link stands there), so it is not used",
          base::path_text(dir)));
    }
    return std::unexpected(base::os_error_text(err));
  }
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::os_error_text(errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("the directory `{}` belongs to another user (uid {}), so it is not used",
                    base::path_text(dir), st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fmt::format(
        "the directory `{}` is writable by group or others (mode {:04o}), so it is not used",
        base::path_text(dir), st.st_mode & 07777));
  }
  return fd;
}

// Whether the file already holds exactly its content; a link in its place never does.
bool holds_defaults(int dir_fd) {
  const int raw = base::retry_on_eintr([&] {
    return ::openat(dir_fd, std::string(kJudgeDefaultsFileName).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (raw < 0) return false;
  base::UniqueFd fd(raw);
  char buffer[kJudgeDefaultsContent.size() + 1];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n =
        base::retry_on_eintr([&] { return ::read(fd.get(), buffer + size, sizeof buffer - size); });
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer, size) == kJudgeDefaultsContent;
}

// Writes the content under a fresh temporary name and renames it over the file. The temporary
// file is removed whenever the replacement does not happen.
std::expected<void, std::string> replace_defaults(int dir_fd) {
  const std::string temp = temporary_name();
  const int raw = base::retry_on_eintr([&] {
    return ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kFileMode);
  });
  if (raw < 0) return std::unexpected(base::os_error_text(errno));
  base::UniqueFd fd(raw);
  const auto fail = [&](std::string cause) {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(cause));
  };
  if (auto written = base::write_all(fd.get(), kJudgeDefaultsContent); !written) {
    return fail(written.error().text);
  }
  if (const int err = fd.close(); err != 0) return fail(base::os_error_text(err));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(kJudgeDefaultsFileName).c_str()) != 0) {
    return fail(base::os_error_text(errno));
  }
  return {};
}

// A layer's source label made absolute against the current directory, "." components dropped;
// the label itself when that cannot be done.
std::string absolute_label(const std::string& label) {
  fs::path path(label);
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return label;
    path = cwd / path;
  }
  fs::path cleaned;
  for (const auto& component : path) {
    if (component == ".") continue;
    cleaned /= component;
  }
  return cleaned.string();
}

// Whether `layer` is the base that `next` pulls in through its own `extends`.
bool is_extends_base_of(const bridlewick::ConfigLayer& layer, const bridlewick::ConfigLayer& next) {
  if (!next.config.extends) return false;
  const fs::path directory = fs::path(next.source).parent_path();
  const fs::path joined =
      directory.empty() ? *next.config.extends : directory / *next.config.extends;
  return base::path_text(joined) == layer.source;
}

}  // namespace

ProviderError judge_config_error(std::string_view driver_error) {
  return ProviderError::provider(
      "judge-config",
      fmt::format("the judge's bridlewick configuration could not be read: {}", driver_error),
      ProviderFailureKind::Protocol);
}

fs::path judge_defaults_dir(const JudgeEnvironment& env) {
  fs::path base;
  if (auto runtime = set_and_not_empty(env, "XDG_RUNTIME_DIR")) {
    base = *runtime;
  } else if (auto cache = set_and_not_empty(env, "XDG_CACHE_HOME")) {
    base = *cache;
  } else if (auto home = set_and_not_empty(env, "HOME")) {
    base = fs::path(*home) / ".cache";
  } else if (auto tmpdir = env.driver.env("TMPDIR")) {
    base = *tmpdir;
  } else {
    base = "/tmp";
  }
  return base / "vantorel";
}

std::expected<fs::path, ProviderError> ensure_judge_defaults(const JudgeEnvironment& env) {
  const fs::path dir = judge_defaults_dir(env);
  const fs::path file = dir / kJudgeDefaultsFileName;
  const auto fail = [&](std::string cause) {
    return std::unexpected(ProviderError::provider(
        "judge-defaults",
        fmt::format("could not write vantorel's judge-side defaults to `{}`: {}",
                    base::path_text(file), cause),
        ProviderFailureKind::Protocol));
  };
  auto dir_fd = open_defaults_dir(dir);
  if (!dir_fd) return fail(std::move(dir_fd.error()));
  if (holds_defaults(dir_fd->get())) return file;
  if (auto replaced = replace_defaults(dir_fd->get()); !replaced) {
    return fail(std::move(replaced.error()));
  }
  return file;
}

std::expected<std::vector<std::string>, ProviderError> write_judge_defaults(
    const std::optional<std::string>& judge_config, const fs::path& directory,
    const JudgeEnvironment& env) {
  auto defaults = BASE_TRY(ensure_judge_defaults(env));
  std::vector<std::string> files{defaults.string()};
  if (judge_config) {
    files.push_back(*judge_config);
    return files;
  }
  auto layers = bridlewick::collect_config_layers({}, false, directory, env.driver);
  if (!layers) {
    return std::unexpected(judge_config_error(bridlewick::fmt_driver_error(layers.error())));
  }
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const bridlewick::ConfigLayer& layer = (*layers)[i];
    if (layer.source == bridlewick::kEnvironmentSource) continue;
    if (i + 1 < layers->size() && is_extends_base_of(layer, (*layers)[i + 1])) continue;
    files.push_back(absolute_label(layer.source));
  }
  return files;
}

}  // namespace vantorel
