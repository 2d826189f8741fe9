// What the three service backends share: a definition file under $HOME
// that says whether the service is installed.
#pragma once

#include <string>
#include <vector>

#include "service/service.h"

namespace cofrix::service {

class DefinedService : public ServiceManager {
 public:
  // `relativePath` is below $HOME; an empty `home` fails every operation.
  DefinedService(std::string home, std::string relativePath)
      : home_(std::move(home)), relativePath_(std::move(relativePath)) {}

  Result<std::string> definitionPath() const final;

 protected:
  Result<bool> definitionExists() const;
  // Removes the definition; a failure joins `errors`. True when it existed.
  bool removeDefinition(const std::string& path, std::vector<Error>& errors) const;
  // Success, or the join of `errors`.
  static Result<void> joined(std::vector<Error> errors);

 private:
  std::string home_, relativePath_;
};

}  // namespace cofrix::service
