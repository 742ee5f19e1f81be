// Built-in key texts. Stored settings files (enciphered secrets), the "X-Orig-Recipients" headers
// already written into messages and every filter of a cluster depend on these exact values:
// changing one makes existing files, messages and peers unreadable. Pinned by round-trip tests.
#include "bigint/builtin_keys.h"

namespace builtin_keys {

const char kSecretsEncryptKey[] = "jDaMrasJxMHeFcqmSqATCE";
const char kSecretsDecryptKey[] = "XDDMyaOJwMOebcCmHqdT=E";

const char kPrivateKeyEncryptKey[] = "fJHmOHYtyjUxLNsugoSAWADQBUKCqChbZytVGXDFttYlCC";
const char kPrivateKeyDecryptKey[] = "vJmmiHZtYjOxUNqucoDAwAjQsUdCtClbNyPVQXeFHtCl=C";

const char kRecipientCipherKey[] = "BTBpqKfFiOYpkpeNNBZtqZMhgdhCIeUoJTNFeNUKMqwnCD";

const char kClusterLoginKey[] = "NzvFcZrAtEpFCcJUBrWTTxaOuFqFfYZfCmLhCVzZMDfKCF";

}  // namespace builtin_keys
