#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaloom {

// The two variables that choose the certificates an HTTPS reference is checked against. A
// variable set to the empty text counts as set.
struct TrustEnv {
  std::optional<std::string> cert_file;  // SSL_CERT_FILE
  std::optional<std::string> cert_dir;   // SSL_CERT_DIR
};

// SSL_CERT_FILE and SSL_CERT_DIR as they were when the process started. They are captured before
// main runs, so nothing the program later places in its own environment (a graph's `env`) can
// choose which certificates the documents of a load are checked against.
const TrustEnv& startup_trust_env();

// The trust roots of one fetch: the system's store, or exactly these DER certificates.
struct TrustRoots {
  bool system_store = true;
  std::vector<std::string> certificates;  // DER bytes, in the order collected
};

// The DER bytes of every CERTIFICATE block of a PEM file, other blocks skipped. Strict: a
// malformed block is an error; lenient: reading stops there and keeps what came before.
std::expected<std::vector<std::string>, std::string> load_trust_certificates(
    const std::filesystem::path& path, bool lenient);

// The roots that the variables name (the system store when neither is set).
std::expected<TrustRoots, std::string> choose_trust_roots(const TrustEnv& env);

}  // namespace tessaloom
