// Starts the built od-relay on 127.0.0.1 with a temporary data folder and stops it again.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace testing_relay {

namespace fs = std::filesystem;

// Organisation 7 "Ostwerk" in the relay's data folder `data`, with its admin Ilse
// (ilse@ostwerk.de) signed in under the token "tok-ilse-1"; empty, else the command that failed.
inline std::string add_ostwerk(const fs::path& data) {
  for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse",
                           "org add --number 7 --name Ostwerk", "member add --org 7 --handle ilse --admin",
                           "token add --handle ilse --token tok-ilse-1"}) {
    std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data.string() + "' " + args;
    if (std::system(cmd.c_str()) != 0) return cmd;
  }
  return {};
}

inline fs::path make_temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("od-") + tag + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

class RelayProcess {
 public:
  // `args` come after --listen and --data; the data folder is kept when `data` is given.
  explicit RelayProcess(std::vector<std::string> args, fs::path data = {}) {
    own_data_ = data.empty();
    data_ = own_data_ ? make_temp_dir("relay") : data;
    std::vector<std::string> argv = {ONDARA_BUILD_DIR "/relay/od-relay", "--listen", "127.0.0.1:0", "--data",
                                     data_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = testsupport::fork_child();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string l;
    // A relay that neither starts nor fails would otherwise hold the test until ctest's timeout.
    bool got = testsupport::read_line(fds[0], l, std::chrono::seconds(10));
    close(fds[0]);
    // "od-relay: listening on ws://127.0.0.1:PORT/vn/ws ..."
    auto at = l.find("127.0.0.1:");
    if (!got || at == std::string::npos) {
      stop();
      std::error_code ec;
      if (own_data_) fs::remove_all(data_, ec);
      throw std::runtime_error(got ? "od-relay did not start: " + l : "od-relay did not start within 10 s: " + l);
    }
    port_ = std::stoi(l.substr(at + 10));
    tls_ = l.find("wss://") != std::string::npos;
  }
  ~RelayProcess() {
    stop();
    std::error_code ec;
    if (own_data_) fs::remove_all(data_, ec);
  }
  void stop() {
    testsupport::end_child(pid_, std::chrono::seconds(5));
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const fs::path& data() const { return data_; }
  std::string ws_url() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/vn/ws"; }
  std::string http_base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/vn";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  bool own_data_ = true;
  fs::path data_;
};

// A CA and a server certificate for 127.0.0.1, made with the openssl tool; P-256
// keys, or RSA ones for servers that take nothing else.
struct TestCa {
  fs::path dir, ca_cert, cert, key;
  explicit TestCa(const fs::path& d, bool rsa = false)
      : dir(d), ca_cert(d / "ca.pem"), cert(d / "server.pem"), key(d / "server.key") {
    std::string q = "cd '" + d.string() + "' && ";
    std::string kind = rsa ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    std::string cmd =
        q + "openssl req -x509 " + kind + " -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=od-test-ca >/dev/null 2>&1 && "
            "openssl req " + kind + " -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
            "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
  }
};

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace testing_relay
