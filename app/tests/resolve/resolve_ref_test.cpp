#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/member_config/join_normalized.hpp"
#include "app/resolve/ref_cache.hpp"
#include "app/testing/local_tls_server.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LocalTlsServer;
using ::testing::Not;
using testing::ServerMode;
using testing::TestCa;

// The shared scratch directory, with a writer that gives back the file's path.
class TempDir : public base::testing::TempDir {
 public:
  fs::path write(const std::string& name, std::string_view text) const {
    const fs::path p = path() / name;
    base::testing::write_file_text(p, std::string(text));
    return p;
  }
};

// A cache that trusts exactly `ca_file` and gives up on a silent server within a second.
// Bounds generous enough for a loaded machine or a sanitized build: a fetch that should succeed
// must not fail because the local server was slow to answer.
RefCache cache_trusting(const fs::path& ca_file) {
  RefCache cache;
  cache.fetch.trust = TrustEnv{ca_file.string(), std::nullopt};
  cache.fetch.connect_timeout = std::chrono::seconds(30);
  cache.fetch.low_speed_time = std::chrono::seconds(30);
  return cache;
}

TEST(JoinNormalized, FollowsTheJoiningRules) {
  struct Case {
    std::optional<std::string> base;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "a/b.yaml", "a/b.yaml"},
      {"/p", "", ""},
      {"/p", "/abs/x", "/abs/x"},
      {"/p", "./s/../x.json", "/p/s/../x.json"},
      {"/p/", "x", "/p/x"},
      {"/p", "a//b/", "/p/a/b"},
      {"/p", "./.", "/p/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_normalized(c.base, c.path), c.expected) << c.path;
  }
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(join_normalized(std::string(""), "x"), cwd + "/x");
  EXPECT_EQ(join_normalized(std::string("./d/./e/.."), "x"), cwd + "/d/e/../x");
}

TEST(ResolveLocal, ReadsOnceRecordsDigestAndDirectory) {
  TempDir dir;
  dir.write("sub/graph.yaml", "abc");
  RefCache cache;
  const std::string base = dir.path().string();
  auto first = resolve_ref(cache, "sub/graph.yaml", base);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->content, "abc");
  EXPECT_EQ((*first)->resolved.origin, "sub/graph.yaml");
  EXPECT_EQ((*first)->resolved.sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*first)->resolved.bytes, 3u);
  EXPECT_EQ((*first)->dir, base + "/sub");

  // Changing the file changes nothing for this load.
  dir.write("sub/graph.yaml", "changed");
  auto second = resolve_ref(cache, "sub/graph.yaml", base);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ((*second)->content, "abc");
}

TEST(ResolveLocal, BareFileNameHasEmptyDirectory) {
  RefCache cache;
  TempDir dir;
  dir.write("g.yaml", "x: 1");
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  auto doc = resolve_ref(cache, "g.yaml", std::nullopt);
  fs::current_path(old);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)->dir, "");
}

TEST(ResolveLocal, FailuresNameThePathAndTheReference) {
  TempDir dir;
  dir.write("bad.yaml", "\xff\xfe");
  dir.write("digest.yaml", "x: the digest fails here");
  const std::string base = dir.path().string();
  struct Case {
    std::string reference;
    std::optional<std::string> base;
    std::string expected;
  };
  const Case cases[] = {
      {"bad.yaml", base,
       "cannot read " + base + "/bad.yaml (bad.yaml): stream did not contain valid UTF-8"},
      {"missing.yaml", base,
       "cannot read " + base +
           "/missing.yaml (missing.yaml): No such file or directory (os error 2)"},
      {"", std::nullopt, "cannot read  (): No such file or directory (os error 2)"},
      {"HTTPS://x/y", std::nullopt,
       "cannot read HTTPS://x/y (HTTPS://x/y): No such file or directory (os error 2)"},
      {"/dev/zero", std::nullopt,
       "cannot read /dev/zero (/dev/zero): file is larger than 4194304 bytes"},
      // Read whole, but its digest for the run's record fails, as an exhausted libcrypto's would.
      {"digest.yaml", base,
       "cannot take the digest of digest.yaml for the run's record: the SHA-256 digest failed: "
       "libcrypto is out of memory"},
  };
  ::setenv("TESSALOOM_TEST_FAIL_DIGEST", "the digest fails here", 1);
  for (const auto& c : cases) {
    RefCache cache;
    auto doc = resolve_ref(cache, c.reference, c.base);
    ASSERT_FALSE(doc) << c.reference;
    EXPECT_EQ(doc.error(), c.expected);
    EXPECT_TRUE(cache.entries.empty());
  }
  ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
}

TEST(ResolveRemote, PlainHttpIsRefusedWithoutFetching) {
  RefCache cache;
  auto doc = resolve_ref(cache, "  http://user:pw@127.0.0.1:1/g.yaml?token=s  ", std::nullopt);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(),
            "remote ref http://127.0.0.1:1/g.yaml must use https: a config fetched in the clear "
            "is one an intermediary chooses");
}

TEST(ResolveRemote, LocalReferenceInsideARemoteDocumentIsRefused) {
  RefCache cache;
  auto doc = resolve_named_ref(cache, "/etc/passwd", std::nullopt);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error(), HasSubstr("local ref /etc/passwd is named inside a document fetched"));
  EXPECT_TRUE(cache.entries.empty());
}

TEST(DisplayableUrl, DropsUserInformationAndQuery) {
  EXPECT_EQ(displayable_url("https://u:p@h:1/a/b?x=1#frag"), "https://h:1/a/b#frag");
  EXPECT_EQ(displayable_url("https://h?x"), "https://h");
  EXPECT_EQ(displayable_url("https://h/p"), "https://h/p");
}

class ResolveHttps : public ::testing::Test {
 protected:
  TestCa ca;
  TempDir dir;
  fs::path ca_file = dir.write("ca.pem", ca.certificate_pem());
};

TEST_F(ResolveHttps, FetchesFromATrustedServerAndKeepsSecretsOutOfTheRecord) {
  LocalTlsServer server(ca, ServerMode::answer, 200, "name: g\n");
  RefCache cache = cache_trusting(ca_file);
  const std::string secret_url =
      "https://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/g.yaml?token=s3";
  auto doc = resolve_ref(cache, " " + secret_url + "\n", std::nullopt);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)->content, "name: g\n");
  EXPECT_EQ((*doc)->resolved.origin, server.url("/g.yaml"));
  EXPECT_FALSE((*doc)->dir.has_value());
  // The fetch itself used the whole URL.
  EXPECT_THAT(server.last_request(), HasSubstr("GET /g.yaml?token=s3 HTTP/1.1"));
  EXPECT_THAT(server.last_request(), HasSubstr("Authorization: Basic"));

  // Another spelling of the same URL is a second key but the same record.
  auto again = resolve_ref(cache, secret_url, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(collect_resolved_refs(cache).size(), 1u);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ResolveHttps, FailuresNeverShowSecrets) {
  LocalTlsServer server(ca, ServerMode::answer, 404, "gone");
  RefCache cache = cache_trusting(ca_file);
  const std::string secret_url =
      "https://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/g.yaml?token=s3";
  auto doc = resolve_ref(cache, secret_url, std::nullopt);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error(), HasSubstr("cannot fetch " + server.url("/g.yaml") + ": "));
  EXPECT_THAT(doc.error(), HasSubstr("404"));
  EXPECT_THAT(doc.error(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(doc.error(), Not(HasSubstr("s3")));
  EXPECT_TRUE(cache.entries.empty());
}

TEST_F(ResolveHttps, UntrustedServerFails) {
  TestCa other("another test CA");
  LocalTlsServer server(other, ServerMode::answer, 200, "x");
  RefCache cache = cache_trusting(ca_file);
  auto doc = resolve_ref(cache, server.url("/g.yaml"), std::nullopt);
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error(), HasSubstr("cannot fetch " + server.url("/g.yaml") + ": "));
}

TEST_F(ResolveHttps, BodyCeiling) {
  {
    LocalTlsServer server(ca, ServerMode::answer, 200, std::string(kRefCeilingBytes, 'a'));
    RefCache cache = cache_trusting(ca_file);
    auto doc = resolve_ref(cache, server.url("/exact"), std::nullopt);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ((*doc)->resolved.bytes, kRefCeilingBytes);
  }
  {
    LocalTlsServer server(ca, ServerMode::answer, 200, std::string(kRefCeilingBytes + 10, 'a'));
    RefCache cache = cache_trusting(ca_file);
    auto doc = resolve_ref(cache, server.url("/big"), std::nullopt);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), server.url("/big") +
                               " answered more than the 4194304-byte ceiling a config ref is read "
                               "under; it is not the document this graph names");
  }
}

TEST_F(ResolveHttps, SilentServersEndTheFetch) {
  for (const auto mode : {ServerMode::silent_tcp, ServerMode::silent_tls}) {
    LocalTlsServer server(ca, mode);
    RefCache cache = cache_trusting(ca_file);
    cache.fetch.connect_timeout = std::chrono::milliseconds(800);
    cache.fetch.low_speed_time = std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    auto doc = resolve_ref(cache, server.url("/g.yaml"), std::nullopt);
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error(), HasSubstr("cannot fetch " + server.url("/g.yaml") + ": "));
    EXPECT_LT(std::chrono::steady_clock::now() - start, base::testing::kHangBound);
  }
}

TEST_F(ResolveHttps, TrustRootsFromTheVariables) {
  const std::string cert = ca.certificate_pem();
  TestCa other("another test CA");
  // A key block before the certificate is skipped.
  const fs::path with_key = dir.write(
      "with-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + cert);
  auto certs = load_trust_certificates(with_key, false);
  ASSERT_TRUE(certs) << certs.error();
  EXPECT_EQ(certs->size(), 1u);

  const fs::path none = dir.write("none.pem", "no certificates here\n");
  auto roots = choose_trust_roots(TrustEnv{none.string(), std::nullopt});
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error(), "SSL_CERT_FILE/SSL_CERT_DIR named " + none.string() +
                               " but no certificate could be read from it, so there is nothing "
                               "to trust");

  const fs::path broken = dir.write(
      "broken.pem", cert + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(load_trust_certificates(broken, false));
  auto lenient = load_trust_certificates(broken, true);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->size(), 1u);

  // A directory: the README and the subdirectory add nothing; the PEM file is trusted.
  TempDir certs_dir;
  certs_dir.write("README", "read me\n");
  certs_dir.write("sub/other.pem", other.certificate_pem());
  certs_dir.write("ca.pem", cert);
  auto from_dir = choose_trust_roots(TrustEnv{std::nullopt, certs_dir.path().string()});
  ASSERT_TRUE(from_dir) << from_dir.error();
  EXPECT_FALSE(from_dir->system_store);
  EXPECT_EQ(from_dir->certificates.size(), 1u);

  auto missing_dir = choose_trust_roots(TrustEnv{std::nullopt, "/nonexistent-refs-dir"});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(
      missing_dir.error(),
      "cannot read SSL_CERT_DIR /nonexistent-refs-dir: No such file or directory (os error 2)");

  auto system = choose_trust_roots(TrustEnv{});
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->system_store);
}

TEST(TrustEnvironment, IsTheOneTheProcessStartedWith) {
  const TrustEnv before = startup_trust_env();
  ::setenv("SSL_CERT_FILE", "/chosen/by/a/graph.pem", 1);
  EXPECT_EQ(startup_trust_env().cert_file, before.cert_file);
  EXPECT_EQ(RefCache{}.fetch.trust.cert_file, before.cert_file);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tessaloom
