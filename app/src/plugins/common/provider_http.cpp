/*
 * Holds the provider settings and an optional interceptor in two process-wide slots and builds
 * HTTP clients from them. A client takes its time-outs and interceptor when it is made, so
 * replacing either affects later clients only, while the retry settings are read anew by the pacer
 * during each request.
 */
#include "plugins/common/provider_http.h"

namespace vellari {

namespace {

std::shared_ptr<HttpInterceptor>& installed() {
  // Allocated once and never deleted, so the slot stays usable even while other static objects are
  // being destroyed at exit.
  static auto* interceptor = new std::shared_ptr<HttpInterceptor>();
  return *interceptor;
}

ProviderHttpSettings& current() {
  static auto* settings = new ProviderHttpSettings();
  return *settings;
}

}  // namespace

const ProviderHttpSettings& providerHttpSettings() { return current(); }

ProviderHttpSettings setProviderHttpSettings(ProviderHttpSettings settings) {
  ProviderHttpSettings previous = std::move(current());
  current() = std::move(settings);
  return previous;
}

std::unique_ptr<HttpClient> makeProviderHttpClient() {
  HttpClientOptions options;
  options.connectTimeout = current().connectTimeout;
  options.receiveTimeout = current().idleTimeout;
  auto client = std::make_unique<HttpClient>(std::move(options));
  if (auto interceptor = installed()) client->addInterceptor(std::move(interceptor));
  return client;
}

std::shared_ptr<HttpInterceptor> setProviderHttpInterceptor(std::shared_ptr<HttpInterceptor> interceptor) {
  auto previous = std::move(installed());
  installed() = std::move(interceptor);
  return previous;
}

}  // namespace vellari
