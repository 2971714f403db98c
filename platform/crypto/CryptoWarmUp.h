#pragma once

namespace hvx::crypto {

// OpenSSL builds its tables on their first use: its configuration, and every implementation of
// a kind (all the ciphers, all the key types) at the first lookup of one of that kind, some
// milliseconds of work that a starting daemon would otherwise do on its main thread when it
// first opens a stored item or identity. This starts that work on the runtime's utility queue,
// beside the rest of the start; a lookup on another thread meanwhile waits for the table it needs,
// then finds it built. Call once, early in the program's main.
void warmUpCryptoInBackground();

// Waits for that work to end (at once when it has, or never began: work still queued is then
// skipped), so that nothing of OpenSSL runs beside the program's exit. Any queue but that one.
void waitForCryptoWarmUp();

}  // namespace hvx::crypto
