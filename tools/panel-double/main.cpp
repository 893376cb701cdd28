// pelio-panel-double: the account panel and its object-storage links, on 127.0.0.1 only, for
// tests and for trying the client without a real backend (scripts/run.sh starts it).

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "panel_double.h"

namespace {

constexpr const char* usage =
    "usage: pelio-panel-double [--api-bases N] [--guest-delays MS,MS,...] [--oss-links N] [--api-path PATH]\n"
    "                          [--stock] [--no-email-verify] [--invite-force] [--script FILE] [--nodes N]";

// Splits at commas, so "200,0,50" gives three numbers. std::stoi throws on an empty or non-numeric
// piece, and main answers that with the usage text; an empty text gives an empty list.
std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelio::panel_double;
  // Without this, writing to a connection the client has already closed could end the whole
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Blocked before the panel starts, because new threads inherit the mask. The signals then stay
  // pending until sigwait takes them, instead of ending the process in some thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Options options;
  std::string script_file;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // A flag that needs a value but comes last matches no branch and ends in the usage text.
      const bool has_value = i + 1 < argc;
      if (arg == "--api-bases" && has_value) {
        options.api_bases = std::stoi(argv[++i]);
      } else if (arg == "--guest-delays" && has_value) {
        options.guest_config_delay_ms = numbers(argv[++i]);
      } else if (arg == "--oss-links" && has_value) {
        options.oss_links = std::stoi(argv[++i]);
      } else if (arg == "--api-path" && has_value) {
        options.api_path = argv[++i];
      } else if (arg == "--script" && has_value) {
        script_file = argv[++i];
      } else if (arg == "--nodes" && has_value) {
        options.nodes = std::stoi(argv[++i]);
        // Thrown so that a number out of range ends in the same handler as one that std::stoi
        // rejects.
        if (options.nodes < 0 || options.nodes > 1'000'000) throw std::invalid_argument("--nodes");
      } else if (arg == "--stock") {
        options.fork = false;
      } else if (arg == "--no-email-verify") {
        options.email_verify = false;
      } else if (arg == "--invite-force") {
        options.invite_force = true;
      } else {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
      }
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }

  auto panel = PanelDouble::start(options);
  if (!panel) {
    std::fprintf(stderr, "pelio-panel-double: %s\n", panel.error().c_str());
    return 1;
  }
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, broken JSON gives a discarded value that is not an object, so an
    // unreadable file and bad JSON share one message below.
    const auto root = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || !root.is_object() || !root.contains("answers") || !root.at("answers").is_array()) {
      std::fprintf(stderr, "pelio-panel-double: %s: expected {\"answers\": [...]}\n", script_file.c_str());
      return 2;
    }
    for (const auto& item : root.at("answers")) {
      try {
        ScriptedAnswer answer;
        if (item.contains("method")) answer.method = item.at("method").get<std::string>();
        // Only the path is required: at() throws when it is missing, while the other fields fall
        // back to defaults. A field of the wrong type throws as well, and the handler below exits
        // with 2.
        answer.path = item.at("path").get<std::string>();
        answer.status = item.value("status", 200);
        answer.body = item.value("body", std::string{});
        answer.content_type = item.value("content_type", std::string("application/json"));
        answer.delay_ms = item.value("delay_ms", 0);
        (*panel)->script(std::move(answer));
      } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "pelio-panel-double: %s: %s\n", script_file.c_str(), e.what());
        return 2;
      }
    }
  }

  // Goes to stderr, so stdout carries just the three lines a calling script may read.
  std::fprintf(stderr, "pelio-panel-double: a stand-in account panel for tests and demos; it listens on 127.0.0.1 only\n");
  std::string bases;
  for (const auto& base : (*panel)->api_bases()) bases += (bases.empty() ? "" : ",") + base;
  const auto demo = (*panel)->demo_account();
  std::printf("OSS links: %s\n", (*panel)->oss_links_env().c_str());
  std::printf("API bases: %s\n", bases.c_str());
  std::printf("Demo account: %s / %s\n", demo.email.c_str(), demo.password.c_str());
  // Output to a pipe or file is held in a buffer, and the process now waits; without the flush a
  // reader would see nothing until it ends.
  std::fflush(stdout);

  int received = 0;
  // Sleeps until one of the three blocked signals arrives, so stop() runs as ordinary code and not
  // inside a signal handler.
  sigwait(&signals, &received);
  (*panel)->stop();
  return 0;
}
