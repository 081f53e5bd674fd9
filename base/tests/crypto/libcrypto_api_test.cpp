#include "base/crypto/libcrypto_api.hpp"

#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "base/crypto/sha256.hpp"
#include "base/dl/shared_library.hpp"
#include "base/net/curl_api.hpp"

namespace base {
namespace {

int collect_libcrypto(dl_phdr_info* info, std::size_t, void* out) {
  const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (name.find("libcrypto") != std::string::npos)
    static_cast<std::vector<std::string>*>(out)->push_back(name);
  return 0;
}

// A digest and an HTTPS client in one process share the system's one libcrypto: a second copy
// would be one that the system's security updates do not reach.
TEST(LibcryptoApi, ADigestAndTheHttpsClientShareOneLibcrypto) {
  EXPECT_EQ(try_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto curl = curl_api();
  ASSERT_TRUE(curl) << curl.error();
  std::vector<std::string> loaded;
  dl_iterate_phdr(collect_libcrypto, &loaded);
  ASSERT_EQ(loaded.size(), 1u) << ::testing::PrintToString(loaded);
  EXPECT_NE(loaded[0].find("libcrypto.so.3"), std::string::npos);
}

TEST(SharedLibrary, AMissingLibraryOrEntryPointIsSaid) {
  const auto missing = SharedLibrary::open("libtessaloom-no-such.so.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot load libtessaloom-no-such.so.9: cannot open shared object file: No such file "
            "or directory");

  const auto crypto = SharedLibrary::open("libcrypto.so.3");
  ASSERT_TRUE(crypto) << crypto.error();
  unsigned long (*present)() = nullptr;
  void (*absent)() = nullptr;
  EXPECT_TRUE(crypto->bind("ERR_peek_last_error", present));
  EXPECT_NE(present, nullptr);
  EXPECT_FALSE(crypto->bind("tessaloom_no_such_entry_point", absent));
  EXPECT_EQ(absent, nullptr);
  // The file the loader took is named, so the user sees which one is not the library.
  const std::string lacks = crypto->lacks("tessaloom_no_such_entry_point", "the test library");
  EXPECT_TRUE(lacks.starts_with("cannot load libcrypto.so.3: /")) << lacks;
  EXPECT_TRUE(
      lacks.ends_with(" lacks the entry point tessaloom_no_such_entry_point, so it is not "
                      "the test library"))
      << lacks;
}

}  // namespace
}  // namespace base
