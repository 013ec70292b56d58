#pragma once

#include <QString>

namespace torvalen::platform {

// Who runs this process, for the event log: the login name of the real user, followed by
// " (sudo by NAME)" when root runs it through sudo for another user; the numeric user id when
// the account has no name.
QString currentUserName();

}  // namespace torvalen::platform
