// The web application's calls: the argument text as the web view receives
// it, and the strict readers of the command groups.
#include "components/webview/commands/command_args.h"
#include "fuzz_support.h"
#include "utils/json_text.h"

#include <exception>

VELLARI_FUZZ_DROP_CRASH_REPORTS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellari;
  (void)jsonTextNestsDeeperThan(fuzz::textOf(data, size));
  auto args = fuzz::jsonOf(data, size);
  // Input that yields no JSON value ends the run here, since the steps below need a parsed value.
  if (!args) return 0;
  Json call;
  try {
    // Only CommandArgumentError counts as an ordinary refusal; another exception type leaves the
    // function uncaught, which the fuzzer reports as a crash.
    call = commandCallMap(*args);
  } catch (const CommandArgumentError&) {
    return 0;
  }
  (void)textForm(commandAction(call));
  // Keys are taken from the call itself, so the readers below are tried on keys that are present,
  // not on absent ones.
  for (auto it = call.begin(); it != call.end(); ++it) {
    const std::string& key = it.key();
    // Each reader gets its own try block: if reqTextArg throws for a key, optBoolArg and the rest
    // still run on it.
    auto read = [&](auto reader) {
      try {
        reader(call, key);
      } catch (const CommandArgumentError&) {
      }
    };
    read([](const Json& c, const std::string& k) { (void)optTextArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)reqTextArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)optBoolArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)optIntArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)optListArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)optMapArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)reqMapArg(c, k); });
    read([](const Json& c, const std::string& k) { (void)optTextListArg(c, k); });
    (void)toBool(it.value());
    (void)textForm(it.value());
    (void)jsonKindName(it.value());
    // get<std::string>() throws on a value of another kind, and no handler surrounds this part of
    // the loop.
    if (it.value().is_string()) {
      (void)trimText(it.value().get<std::string>());
      (void)lowerText(it.value().get<std::string>());
    }
  }
  return 0;
}
