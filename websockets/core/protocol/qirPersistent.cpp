/*
 * The base fallback for Assign: a source that no override accepted ends in an EConvertError naming
 * both classes.
 */
#include "websockets/core/protocol/qirPersistent.h"

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

void TqirPersistent::Assign(const TqirPersistent& Source) { AssignError(Source); }

void TqirPersistent::AssignError(const TqirPersistent& Source) const {
  throw EConvertError("Cannot assign a " + Source.ClassName() + " to a " + ClassName());
}

}  // namespace qir
