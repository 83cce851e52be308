// Requests per second of the loopback server against nginx serving the same
// files in the same run: 64 KiB ranges at random offsets of a 200 MB page
// file, and a 64 KiB static file, each with wrk on 32 connections.
//
//   bench_page_file_server [seconds per server and case, default 5]
//
// Both servers get one process and one thread (nginx: one worker, no
// master), as the app serves everything from its one loop. The two servers
// take turns in rounds of one second each (ours first, then nginx first, ...), so that
// a slower or faster spell of the machine falls on both alike; the ratio of
// a case is the median of its rounds' ratios.
#include "bench_process.h"
#include "components/webview/local_webview_server.h"
#include "components/webview/utils/utils.h"
#include "runtime/allocator.h"
#include "runtime/app_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using namespace vellari;

namespace {

constexpr std::int64_t kPageFileSize = 200ll * 1024 * 1024;
constexpr int kRangeSize = 64 * 1024;

void writePattern(const fs::path& path, std::int64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  std::mt19937 rng(42);
  for (auto& c : chunk) c = static_cast<char>(rng());
  for (std::int64_t left = size; left > 0;) {
    auto n = static_cast<std::streamsize>(std::min<std::int64_t>(left, chunk.size()));
    out.write(chunk.data(), n);
    left -= n;
  }
}

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t startNginx(const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir / "nginx" / "logs");
  std::ofstream conf(dir / "nginx" / "nginx.conf");
  conf << "worker_processes 1;\n"
       << "error_log " << (dir / "nginx" / "logs" / "error.log").string() << ";\n"
       << "pid " << (dir / "nginx" / "nginx.pid").string() << ";\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << (dir / "nginx").string() << ";\n"
       << "  proxy_temp_path " << (dir / "nginx").string() << ";\n"
       << "  fastcgi_temp_path " << (dir / "nginx").string() << ";\n"
       << "  uwsgi_temp_path " << (dir / "nginx").string() << ";\n"
       << "  scgi_temp_path " << (dir / "nginx").string() << ";\n"
       << "  keepalive_requests 1000000;\n"
       << "  sendfile on;\n"
       << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string() << "; }\n"
       << "}\n";
  conf.close();
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // nginx goes with the benchmark, whatever ends it, and holds none of its
    // output: bench/run reads that output until every writer has closed it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    std::string confPath = (dir / "nginx" / "nginx.conf").string();
    std::string prefix = (dir / "nginx").string() + "/";
    ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-g",
            "daemon off; master_process off;", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The servers and the load take processors of their own: the server on one
// (the app's loop, or nginx's one worker), wrk's two threads on two others.
// Left to the scheduler, the server now shared a processor with a wrk thread
// and now did not, and one-second rounds differed by half.
std::string& wrkPrefix() {
  static std::string prefix;
  return prefix;
}

void pinServerAndLoad() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2 || std::system("command -v taskset >/dev/null 2>&1") != 0) return;
  // Processor 0 takes most interrupts: the server keeps off it when it can.
  const std::size_t server = cpus.size() >= 4 ? 1 : 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[server], &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
  std::string load;
  for (std::size_t i = server + 1; i < cpus.size() && i <= server + 2; ++i)
    load += (load.empty() ? "" : ",") + std::to_string(cpus[i]);
  wrkPrefix() = "taskset -c " + load + " ";
  std::printf("server on processor %d, wrk on %s\n", cpus[server], load.c_str());
}

double requestsPerSecond(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& script, int seconds) {
  std::string cmd = wrkPrefix() + "wrk -t 2 -c 32 -d " + std::to_string(seconds) + "s --timeout 10s";
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  if (!script.empty()) cmd += " -s '" + script + "'";
  cmd += " '" + url + "' 2>&1";
  std::string out = bench::captureCommand(cmd);
  std::smatch m;
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::cerr << "wrk reported errors for " << url << ":\n" << out << "\n";
  }
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::cerr << "no wrk result for " << url << ":\n" << out << "\n";
    return 0;
  }
  return std::stod(m[1]);
}

bool waitForPort(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator as the app sets it when it starts.
  vellari::tuneAllocator();
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::system("command -v wrk >/dev/null 2>&1") != 0 || !fs::exists("/usr/sbin/nginx")) {
    std::cerr << "wrk and nginx are needed for this benchmark\n";
    return 1;
  }
  fs::path dir = fs::temp_directory_path() / ("vellari-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("VELLARI_APP_SUPPORT_DIR", (dir / "support").c_str(), 1);

  // One copy of each file, reachable by both servers: nginx's root holds the
  // packaged folder and the account's data.
  fs::path www = dir / "www";
  writePattern(www / "_vellari_static" / "bundle.js", 64 * 1024);
  std::ofstream(www / "index.html") << "<!doctype html>";
  fs::path asset = dir / "support" / "DATA" / "localuser" / "pages" / "p1" / "assets" / "big";
  writePattern(asset, kPageFileSize);
  fs::create_directories(www / "page");
  fs::create_symlink(asset, www / "page" / "big");
  setWebAppDistDirectory(www.string());

  std::ofstream(dir / "ranges.lua")
      << "math.randomseed(7)\n"
      << "request = function()\n"
      << "  local start = math.random(0, " << (kPageFileSize / kRangeSize - 1) << ") * " << kRangeSize << "\n"
      << "  wrk.headers[\"Range\"] = \"bytes=\" .. start .. \"-\" .. (start + " << kRangeSize - 1 << ")\n"
      << "  return wrk.format(nil)\n"
      << "end\n";
  const std::string script = (dir / "ranges.lua").string();

  // Before any thread starts: the app's threads and nginx inherit it.
  pinServerAndLoad();
  AppLoop::instance().start();
  WebviewLocalServer& server = webviewLocalServer();
  std::string origin = runSync([&server]() { return server.ensureStarted(); });
  std::string cookie = std::string("Cookie: ") + kLocalServerSessionCookieName + "=" + server.sessionCookieValue();

  std::uint16_t nginxPort = freePort();
  pid_t nginx = startNginx(dir, nginxPort);
  if (!waitForPort(nginxPort)) {
    std::cerr << "nginx did not start; see " << (dir / "nginx" / "logs" / "error.log") << "\n";
    ::kill(nginx, SIGTERM);
    return 1;
  }
  std::string nginxOrigin = "http://127.0.0.1:" + std::to_string(nginxPort);

  struct Case {
    const char* name;
    std::string ours, nginx;
    std::vector<std::string> headers;
    std::string script;
    double oursTotal = 0, nginxTotal = 0;
    std::vector<double> ratios;
  };
  std::vector<Case> cases{
      {"64 KiB ranges of a 200 MB file", origin + "/_vellari_pagelocalfile?pageId=p1&assetId=big",
       nginxOrigin + "/page/big", {cookie}, script},
      {"64 KiB static file", origin + "/_vellari_static/bundle.js", nginxOrigin + "/_vellari_static/bundle.js", {}, ""},
  };
  for (int round = 0; round < seconds; ++round) {
    for (auto& c : cases) {
      auto runOurs = [&] { return requestsPerSecond(c.ours, c.headers, c.script, 1); };
      auto runNginx = [&] { return requestsPerSecond(c.nginx, {}, c.script, 1); };
      double ours = 0, theirs = 0;
      if (round % 2 == 0) {
        ours = runOurs();
        theirs = runNginx();
      } else {
        theirs = runNginx();
        ours = runOurs();
      }
      c.oursTotal += ours;
      c.nginxTotal += theirs;
      if (theirs > 0) c.ratios.push_back(ours / theirs);
    }
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);

  std::printf("%-34s %12s %12s %8s\n", "case (32 connections)", "vellari r/s", "nginx r/s", "ratio");
  for (const auto& c : cases) {
    std::printf("%-34s %12.0f %12.0f %8.2f", c.name, c.oursTotal / seconds, c.nginxTotal / seconds, median(c.ratios));
    std::printf("   rounds:");
    for (double r : c.ratios) std::printf(" %.2f", r);
    std::printf("\n");
  }

  // Throughput ratios (higher is better), in the form bench/run collects.
  std::printf("ratio %-32s to %-36s %.4g\n", "page_file_ranges/64KiB", "nginx/ranges/64KiB", median(cases[0].ratios));
  std::printf("ratio %-32s to %-36s %.4g\n", "page_file_static/64KiB", "nginx/static/64KiB", median(cases[1].ratios));

  std::error_code ec;
  fs::remove_all(dir, ec);
  // The server lives as long as the process; leave without tearing the loop
  // down under its connections.
  std::fflush(stdout);
  std::_Exit(0);
}
