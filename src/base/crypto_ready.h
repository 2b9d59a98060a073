// libcrypto set up without its configuration file, once per process.
#pragma once

// Without this, libcrypto reads its configuration file at the first digest
// or cipher: a descriptor opened in the middle of the run, when the ring may
// hold every one the budget allows. No digest or cipher brisand uses needs
// anything the file could give. False when libcrypto could not be set up.
bool crypto_ready();
