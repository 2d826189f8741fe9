// A real HTTPS release server on 127.0.0.1 for the update tests: a fresh
// self-signed certificate made with openssl, python3 serving `root`. The
// client trusts it through SSL_CERT_FILE, which the server sets for as long
// as it lives (child processes inherit it).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/pty.h"

namespace cofrix::testing {

class HttpsServer {
 public:
  // `dir` holds the certificate and the served tree, "root".
  explicit HttpsServer(const std::string& dir) : root_(dir + "/root") {
    std::filesystem::create_directories(root_);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    auto made = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    if (made.exitCode != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/python3", "python3", HTTPS_SERVER_SCRIPT, root_.c_str(), cert.c_str(),
            key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string port;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    if (!port.empty()) base_ = "https://127.0.0.1:" + port;
    env_.set("SSL_CERT_FILE", cert).unset("CURL_CA_BUNDLE");
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Empty when the server did not start.
  const std::string& base() const { return base_; }
  // Puts `bytes` at `relative` under the served root.
  void serve(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path p = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(p.parent_path());
    writeFile(p.string(), bytes);
  }
  void remove(const std::string& relative) const {
    std::filesystem::remove(std::filesystem::path(root_) / relative);
  }

 private:
  std::string root_, base_;
  pid_t pid_ = -1;
  ScopedEnv env_;
};

}  // namespace cofrix::testing
