#include "plugins/common/provider_http.h"

namespace vellari {

namespace {

std::shared_ptr<HttpInterceptor>& installed() {
  static auto* interceptor = new std::shared_ptr<HttpInterceptor>();
  return *interceptor;
}

}  // namespace

std::unique_ptr<HttpClient> makeProviderHttpClient() {
  auto client = std::make_unique<HttpClient>();
  if (auto interceptor = installed()) client->addInterceptor(std::move(interceptor));
  return client;
}

std::shared_ptr<HttpInterceptor> setProviderHttpInterceptor(std::shared_ptr<HttpInterceptor> interceptor) {
  auto previous = std::move(installed());
  installed() = std::move(interceptor);
  return previous;
}

}  // namespace vellari
