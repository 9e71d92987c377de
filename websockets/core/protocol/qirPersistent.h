// The root of the option and state objects that copy each other with
// Assign. Assign from an object of the same family copies every field; from
// any other it throws EConvertError "Cannot assign a <source> to a <target>".
#pragma once

#include <string>

namespace qir {

class TqirPersistent {
 public:
  virtual ~TqirPersistent() = default;
  virtual std::string ClassName() const = 0;
  // Throws EConvertError; families override it for their own sources.
  virtual void Assign(const TqirPersistent& Source);

 protected:
  [[noreturn]] void AssignError(const TqirPersistent& Source) const;
};

#define QIR_CLASS_NAME(N) \
  std::string ClassName() const override { return #N; }

}  // namespace qir
