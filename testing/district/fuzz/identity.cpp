// The identity decoder: an accepted encoding, written again from its fields, decodes to the
// same fields.
#include <cstddef>
#include <cstdint>

#include "identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace krdistrict;
    Identity id;
    if (!DecodeIdentity(Bytes(data, data + size), &id, nullptr)) return 0;
    if (id.version != 1 && id.version != 2 && id.version != 4) __builtin_trap();
    if (!IsKeyPeriodStart(id.address, id.keyPeriodStart)) return 0;
    // Version 1 writes two-digit years, so only its own century range comes back.
    if (id.version == 1 && (id.keyPeriodStart >= 2524608000 /* 2050 */)) return 0;
    Identity again;
    const Bytes encoding = EncodeIdentity(id.version, id.domain, id.serial, id.address, id.keyPeriodStart);
    if (!DecodeIdentity(encoding, &again, nullptr)) __builtin_trap();
    if (again.domain != id.domain || again.serial != id.serial || again.address != id.address ||
        again.keyPeriodStart != id.keyPeriodStart || again.version != id.version)
        __builtin_trap();
    return 0;
}
