// mgmt_server: the management-server stand-in as a program.
//
//   mgmt_server --broker tcp://HOST:PORT [--user U --pass P] [--login normal|error|wrongimei|silent]
//               [--delay MS] [--dui IMEI=DUI]... [--dui-member NAME] [--call-timeout-ms MS]
//
// Prints every message it receives as one line "<time> <topic> <payload>". Reads
// commands on standard input:  call <DUI> <method> [params-json]; each call waits
// for its answer (at most 30 s, or --call-timeout-ms) before the next is sent.
// It reconnects by itself and prints "mgmt_server: ..." lines when it loses the
// broker, subscribes again, or cannot.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "standin.h"

namespace {

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard lk(g_out);
  char ts[16];
  std::time_t now = std::time(nullptr);
  std::strftime(ts, sizeof ts, "%H:%M:%S", std::localtime(&now));
  std::printf("%s %s\n", ts, line.c_str());
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: mgmt_server --broker URL [--user U --pass P] [--login MODE] [--delay MS]\n"
               "                   [--dui IMEI=DUI]... [--dui-member NAME] [--call-timeout-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, user, pass;
  standin::LoginScript script;
  std::chrono::milliseconds callTimeout = std::chrono::seconds(30);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--broker") url = next();
    else if (a == "--user") user = next();
    else if (a == "--pass") pass = next();
    else if (a == "--delay") script.delay = std::chrono::milliseconds(std::atoi(next().c_str()));
    else if (a == "--dui-member") script.duiMember = next();
    else if (a == "--call-timeout-ms") callTimeout = std::chrono::milliseconds(std::atoi(next().c_str()));
    else if (a == "--dui") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq == std::string::npos) return Usage();
      script.duis[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (a == "--login") {
      std::string m = next();
      if (m == "normal") script.mode = standin::LoginScript::Mode::Normal;
      else if (m == "error") script.mode = standin::LoginScript::Mode::Error;
      else if (m == "wrongimei") script.mode = standin::LoginScript::Mode::WrongImei;
      else if (m == "silent") script.mode = standin::LoginScript::Mode::Silent;
      else return Usage();
    } else {
      return Usage();
    }
  }
  if (url.empty()) return Usage();

  standin::ServerStandIn server(url, user, pass);
  server.SetLoginScript(script);
  server.onMessage = [](const standin::Message& m) { Print(m.topic + " " + m.payload); };
  // Lost, back and subscribed, or refused: a silent stand-in is a false result.
  server.onEvent = [](const std::string& what) { Print("mgmt_server: " + what); };
  std::string err;
  for (int attempt = 0; !server.Start(&err); ++attempt) {
    if (attempt == 30) {
      std::fprintf(stderr, "mgmt_server: cannot connect to %s: %s\n", url.c_str(), err.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  Print("ready on " + url);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, dui, method, params;
    in >> cmd >> dui >> method;
    std::getline(in >> std::ws, params);
    if (cmd != "call" || dui.empty() || method.empty()) {
      Print("? commands: call <DUI> <method> [params-json]");
      continue;
    }
    auto answer = server.Call(dui, method, params, callTimeout);
    Print(answer ? "answer " + *answer : "no answer to " + method);
  }
  // Without standard input (a background run), keep serving.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
