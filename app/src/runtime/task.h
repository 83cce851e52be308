// The coroutine type of the app's asynchronous operations, without the app
// loop: a header that only declares or takes tasks includes this one.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vellari {

namespace asio = boost::asio;

// Every asynchronous operation of the app is a coroutine of this type.
template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace vellari
