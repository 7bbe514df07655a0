#pragma once

// Ways to crash on purpose, for the programs that the crash tests run. Each function
// has a name of its own so a symbolised backtrace can be checked for it.

// "segv" (null write), "bus" (read past a truncated file mapping), "ill" (trap
// instruction), "fpe" (integer division by zero), "abrt" (abort), "kill" (SIGSEGV sent
// with kill(), as another process sends it), "terminate" (uncaught exception),
// "purevirtual" (pure virtual call), "smash" (fault after overwriting the stack above
// the frame), "overflow" (endless recursion; needs a bounded stack), "worker" (null
// write on a second thread), "threads" (null writes on several threads at once).
// Returns only for an unknown kind.
void crashAs(const char* kind);
