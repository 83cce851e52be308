// The local roots of the layout: the application-support directory and the
// accounts' base directories below DATA/.
#pragma once

#include "services/pathservice/base.h"
#include "runtime/async.h"

namespace vellari {

class LocalPathService : public BasePathService {
 public:
  // The application-support directory (created private to the user on first
  // request). Concurrent first callers share one platform lookup.
  Task<std::string> getAppDocumentsDirectory();
  // "<app support>/DATA/<uid>"; does not create it.
  Task<std::string> getBasePath(std::string uid) override;

  // Forgets the resolved directory (tests).
  void resetForTests();

 private:
  SharedPending<std::string> appSupport_;
};

// The single local instance, created on first use.
LocalPathService& localPathService();

}  // namespace vellari
