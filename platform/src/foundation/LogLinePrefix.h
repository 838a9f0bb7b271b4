// Whether log lines carry the log facility's time-and-process prefix. A
// plugin process turns it off: the host that reads its output logs each line
// behind a prefix of its own.
#pragma once

void setLogLinePrefixed(bool prefixed);
