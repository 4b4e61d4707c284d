#include "base/arrays.h"
#include "engine_steps.h"

namespace {

constexpr const char* kHold = "engine_hold";
constexpr const char* kRelease = "engine_release";

// C_Initialize for a held session: whether the module is ready, and in `*here` whether this
// call readied it (not another user of the module before it).
CK_RV initialize_for_hold(bool* here) {
  const CK_RV rv = QRV_C_Initialize(nullptr);
  *here = rv == CKR_OK;
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    QLOGE("%s: C_Initialize returned 0x%08x", kHold, static_cast<unsigned>(rv));
    return rv;
  }
  QLOGD("%s: the module is ready, %s", kHold,
        *here ? "initialised here" : "initialised by another user");
  return CKR_OK;
}

// The first slot with a token, counting a repair by the reporter within the slot list's calls
// as an initialisation of this session's own, exactly as the session guard counts one.
CK_SLOT_ID first_slot(HeldModule* held, bool found_initialized) {
  const std::uint64_t repairs = engine_repairs();
  const CK_SLOT_ID slot = engine_get_slot_id();
  if (engine_repairs() != repairs && !found_initialized) {
    held->initialized_here = true;
  }
  return slot;
}

}  // namespace

CK_RV engine_hold(HeldModule* held) {
  *held = HeldModule{};
  bool here = false;
  CK_RV rv = initialize_for_hold(&here);
  if (rv != CKR_OK) {
    return rv;
  }
  held->initialized_here = here;
  held->slot = first_slot(held, !here);
  if (held->slot == kNoHandle) {
    QLOGE("%s: no slot holds a token", kHold);
    engine_release(held);
    return CKR_TOKEN_NOT_PRESENT;
  }
  CK_SESSION_HANDLE session = 0;
  rv = QRV_C_OpenSession(held->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK || session == 0 || session == kNoHandle) {
    QLOGE("%s: C_OpenSession returned 0x%08x", kHold, static_cast<unsigned>(rv));
    if (rv == CKR_OK) {
      // A handle that the engine cannot tell from its own "no session" is given back.
      (void)QRV_C_CloseSession(session);
      rv = CKR_GENERAL_ERROR;
    }
    engine_release(held);
    return rv;
  }
  held->session = session;
  QLOGD("%s: session %llx on slot %llu", kHold, static_cast<unsigned long long>(session),
        static_cast<unsigned long long>(held->slot));
  return CKR_OK;
}

bool engine_slot_holds_token(CK_SLOT_ID slot) {
  CK_ULONG count = 0;
  if (QRV_C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) {
    return false;
  }
  const std::unique_ptr<CK_SLOT_ID[]> slots = new_array<CK_SLOT_ID>(count);
  if (!slots) {
    return false;
  }
  const CK_ULONG room = count;
  const CK_RV rv = QRV_C_GetSlotList(CK_TRUE, slots.get(), &count);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    return true;  // a token arrived in another slot: nothing tells that this one went
  }
  if (rv != CKR_OK) {
    return false;
  }
  // A module may claim more slots than the list holds: only the list's own are read.
  for (CK_ULONG i = 0; i < count && i < room; ++i) {
    if (slots[i] == slot) {
      return true;
    }
  }
  return false;
}

void engine_release(HeldModule* held) {
  if (held->logged_in) {
    const CK_RV rv = QRV_C_Logout(held->session);
    if (rv != CKR_OK) {
      QLOGD("%s: C_Logout returned 0x%08x", kRelease, static_cast<unsigned>(rv));
    }
  }
  if (held->session != kNoHandle) {
    const CK_RV rv = QRV_C_CloseSession(held->session);
    if (rv != CKR_OK) {
      QLOGD("%s: C_CloseSession returned 0x%08x", kRelease, static_cast<unsigned>(rv));
    }
  }
  if (held->initialized_here) {
    const CK_RV rv = QRV_C_Finalize(nullptr);
    if (rv != CKR_OK) {
      QLOGD("%s: C_Finalize returned 0x%08x", kRelease, static_cast<unsigned>(rv));
    }
  }
  *held = HeldModule{};
}
