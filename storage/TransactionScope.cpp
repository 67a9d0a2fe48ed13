/*
 * Defines the transaction messages once, outside the header's template, for its instantiations to
 * share.
 */
#include "storage/TransactionScope.h"

namespace qk::transaction {

const char* const kBeginFailed = "unable to begin transaction";
const char* const kEndFailed = "unable to end transaction";
const char* const kRollbackFailed = "unable to rollback transaction";

}  // namespace qk::transaction
