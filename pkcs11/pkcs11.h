// Cryptoki (PKCS #11 v2.x) declarations as the card maker's module speaks them: every
// unsigned long is 64 bits wide, and the token information record is packed to 204 bytes.
// The module exports its functions under the prefix QRV_ and is called by those names.
#ifndef QORV_PKCS11_PKCS11_H
#define QORV_PKCS11_PKCS11_H

#include <cstddef>
#include <cstdint>

extern "C" {

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
typedef std::uint64_t CK_ULONG;
typedef std::int64_t CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_NOTIFICATION;
typedef void* CK_VOID_PTR;
typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;

// Handed to C_OpenSession together with an application pointer, which comes back as the last
// argument; both may be null when no notifications are wanted.
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE session, CK_NOTIFICATION event,
                           CK_VOID_PTR application);

struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

// One entry of a template. In a search it gives a value to match; in C_GetAttributeValue it is a
// buffer to fill, with ulValueLen holding the capacity on entry and the real length on return. A
// null pValue asks for the length alone, so a caller can allocate and read again.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  CK_VOID_PTR pValue;
  CK_ULONG ulValueLen;
};
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

// The two RSA mechanisms declared below take no parameter: pParameter is null and ulParameterLen
// is 0.
struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};
typedef CK_MECHANISM* CK_MECHANISM_PTR;

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};
typedef CK_SESSION_INFO* CK_SESSION_INFO_PTR;

#pragma pack(push, 1)
// The text fields are padded with blanks and carry no NUL, so read them by their array size, never
// as C strings. The sizes add up as 96 bytes of text, 11 numbers of 8 bytes (88), two versions (4)
// and the time (16): 204. With 8-byte alignment the compiler would round that up to 208, which is
// why the record is packed.
struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_CHAR utcTime[16];
};
#pragma pack(pop)
typedef CK_TOKEN_INFO* CK_TOKEN_INFO_PTR;

// The function list as PKCS #11 v2.x lays it out. The library only stores the pointer that
// QRV_C_GetFunctionList hands back; the host stand-in of the module calls through it.
typedef CK_RV (*CK_C_Initialize)(CK_VOID_PTR init_args);
typedef CK_RV (*CK_C_Finalize)(CK_VOID_PTR reserved);
typedef CK_RV (*CK_C_GetSlotList)(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list,
                                  CK_ULONG_PTR count);
typedef CK_RV (*CK_C_OpenSession)(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                                  CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session);
typedef CK_RV (*CK_C_SessionCall)(CK_SESSION_HANDLE session);
typedef CK_RV (*CK_C_GetSessionInfo)(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
typedef CK_RV (*CK_C_Login)(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                            CK_ULONG pin_len);
typedef CK_RV (*CK_C_GetAttributeValue)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                        CK_ATTRIBUTE_PTR templ, CK_ULONG count);
typedef CK_RV (*CK_C_FindObjectsInit)(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                                      CK_ULONG count);
typedef CK_RV (*CK_C_FindObjects)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                                  CK_ULONG max_count, CK_ULONG_PTR count);
typedef CK_RV (*CK_C_CryptInit)(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                CK_OBJECT_HANDLE key);
typedef CK_RV (*CK_C_Crypt)(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                            CK_BYTE_PTR out, CK_ULONG_PTR out_len);
typedef CK_RV (*CK_C_DestroyObject)(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
typedef CK_RV (*CK_C_DeriveKey)(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                                CK_OBJECT_HANDLE_PTR key);
typedef void (*CK_C_Unused)();

// Every entry point of the function list, in the order PKCS #11 v2.x fixes. Only a pointer to
// the real module's token information record differs in layout from ours; its entry is typed
// with an untyped record pointer so that nobody passes our packed record to it by mistake.
struct CK_FUNCTION_LIST {
  CK_VERSION version;
  CK_C_Initialize C_Initialize;
  CK_C_Finalize C_Finalize;
  CK_C_Unused C_GetInfo;
  CK_C_Unused C_GetFunctionList;
  CK_C_GetSlotList C_GetSlotList;
  CK_C_Unused C_GetSlotInfo;
  CK_RV (*C_GetTokenInfo)(CK_SLOT_ID slot, CK_VOID_PTR native_token_info);
  CK_C_Unused C_GetMechanismList;
  CK_C_Unused C_GetMechanismInfo;
  CK_C_Unused C_InitToken;
  CK_C_Unused C_InitPIN;
  CK_C_Unused C_SetPIN;
  CK_C_OpenSession C_OpenSession;
  CK_C_SessionCall C_CloseSession;
  CK_C_Unused C_CloseAllSessions;
  CK_C_GetSessionInfo C_GetSessionInfo;
  CK_C_Unused C_GetOperationState;
  CK_C_Unused C_SetOperationState;
  CK_C_Login C_Login;
  CK_C_SessionCall C_Logout;
  CK_C_Unused C_CreateObject;
  CK_C_Unused C_CopyObject;
  CK_C_DestroyObject C_DestroyObject;
  CK_C_Unused C_GetObjectSize;
  CK_C_GetAttributeValue C_GetAttributeValue;
  CK_C_Unused C_SetAttributeValue;
  CK_C_FindObjectsInit C_FindObjectsInit;
  CK_C_FindObjects C_FindObjects;
  CK_C_SessionCall C_FindObjectsFinal;
  CK_C_Unused C_EncryptInit;
  CK_C_Unused C_Encrypt;
  CK_C_Unused C_EncryptUpdate;
  CK_C_Unused C_EncryptFinal;
  CK_C_CryptInit C_DecryptInit;
  CK_C_Crypt C_Decrypt;
  CK_C_Unused C_DecryptUpdate;
  CK_C_Unused C_DecryptFinal;
  CK_C_Unused C_DigestInit;
  CK_C_Unused C_Digest;
  CK_C_Unused C_DigestUpdate;
  CK_C_Unused C_DigestKey;
  CK_C_Unused C_DigestFinal;
  CK_C_CryptInit C_SignInit;
  CK_C_Crypt C_Sign;
  CK_C_Unused C_SignUpdate;
  CK_C_Unused C_SignFinal;
  CK_C_Unused C_SignRecoverInit;
  CK_C_Unused C_SignRecover;
  CK_C_Unused C_VerifyInit;
  CK_C_Unused C_Verify;
  CK_C_Unused C_VerifyUpdate;
  CK_C_Unused C_VerifyFinal;
  CK_C_Unused C_VerifyRecoverInit;
  CK_C_Unused C_VerifyRecover;
  CK_C_Unused C_DigestEncryptUpdate;
  CK_C_Unused C_DecryptDigestUpdate;
  CK_C_Unused C_SignEncryptUpdate;
  CK_C_Unused C_DecryptVerifyUpdate;
  CK_C_Unused C_GenerateKey;
  CK_C_Unused C_GenerateKeyPair;
  CK_C_Unused C_WrapKey;
  CK_C_Unused C_UnwrapKey;
  CK_C_DeriveKey C_DeriveKey;
  CK_C_Unused C_SeedRandom;
  CK_C_Unused C_GenerateRandom;
  CK_C_Unused C_GetFunctionStatus;
  CK_C_Unused C_CancelFunction;
  CK_C_Unused C_WaitForSlotEvent;
};
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

// The key agreement's parameters (CKM_ECDH1_DERIVE).
typedef CK_ULONG CK_EC_KDF_TYPE;
struct CK_ECDH1_DERIVE_PARAMS {
  CK_EC_KDF_TYPE kdf;
  CK_ULONG ulSharedDataLen;
  CK_BYTE_PTR pSharedData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE_PTR pPublicData;
};

// The module's entry points, called directly under their exported names.
CK_RV QRV_C_Initialize(CK_VOID_PTR init_args);
CK_RV QRV_C_Finalize(CK_VOID_PTR reserved);
CK_RV QRV_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);
CK_RV QRV_C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count);
CK_RV QRV_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
CK_RV QRV_C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                        CK_SESSION_HANDLE_PTR session);
CK_RV QRV_C_CloseSession(CK_SESSION_HANDLE session);
CK_RV QRV_C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV QRV_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                  CK_ULONG pin_len);
CK_RV QRV_C_Logout(CK_SESSION_HANDLE session);
CK_RV QRV_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              CK_ATTRIBUTE_PTR templ, CK_ULONG count);
CK_RV QRV_C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
CK_RV QRV_C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count,
                        CK_ULONG_PTR count);
CK_RV QRV_C_FindObjectsFinal(CK_SESSION_HANDLE session);
CK_RV QRV_C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key);
CK_RV QRV_C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_len);
CK_RV QRV_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV QRV_C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                 CK_ULONG_PTR out_len);
// Only the held session's key agreement calls these two; the library references them weakly
// (card/held_session.cpp), so that a module without them still loads.
CK_RV QRV_C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV QRV_C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR key);

}  // extern "C"

// One byte wide, so a boolean attribute in a template has ulValueLen 1, not 8.
constexpr CK_BBOOL CK_TRUE = 1;
constexpr CK_BBOOL CK_FALSE = 0;
// All 64 bits set. C_GetAttributeValue puts it in ulValueLen for an attribute it cannot give, so
// test for it before using the length as a size.
constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~CK_ULONG{0};
constexpr CK_OBJECT_HANDLE CK_INVALID_HANDLE = 0;

// PKCS #11 requires this flag in every C_OpenSession call.
constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x4;
// A bit of CK_TOKEN_INFO::flags: the PIN is entered on the reader or token itself, and C_Login
// then takes a null PIN.
constexpr CK_FLAGS CKF_PROTECTED_AUTHENTICATION_PATH = 0x100;
constexpr CK_USER_TYPE CKU_USER = 1;
// For keys with CKA_ALWAYS_AUTHENTICATE: this login comes after the init call and before the
// decryption or signature, once per operation.
constexpr CK_USER_TYPE CKU_CONTEXT_SPECIFIC = 2;

constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 1;
constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 3;
constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 4;

constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x0;
constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x1;
constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x3;
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x11;
constexpr CK_ATTRIBUTE_TYPE CKA_TRUSTED = 0x86;
constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x100;
constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x102;
constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x103;
constexpr CK_ATTRIBUTE_TYPE CKA_DECRYPT = 0x105;
constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x108;
constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x120;
constexpr CK_ATTRIBUTE_TYPE CKA_VALUE_LEN = 0x161;
constexpr CK_ATTRIBUTE_TYPE CKA_EXTRACTABLE = 0x162;
constexpr CK_ATTRIBUTE_TYPE CKA_EC_PARAMS = 0x180;
constexpr CK_ATTRIBUTE_TYPE CKA_ALWAYS_AUTHENTICATE = 0x202;

constexpr CK_KEY_TYPE CKK_RSA = 0x0;
constexpr CK_KEY_TYPE CKK_EC = 0x3;
constexpr CK_KEY_TYPE CKK_GENERIC_SECRET = 0x10;

constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x1;
constexpr CK_MECHANISM_TYPE CKM_RSA_X_509 = 0x3;
constexpr CK_MECHANISM_TYPE CKM_ECDSA = 0x1041;
constexpr CK_MECHANISM_TYPE CKM_ECDH1_DERIVE = 0x1050;
constexpr CK_EC_KDF_TYPE CKD_NULL = 0x1;

constexpr CK_RV CKR_OK = 0x000;
constexpr CK_RV CKR_HOST_MEMORY = 0x002;
constexpr CK_RV CKR_SLOT_ID_INVALID = 0x003;
constexpr CK_RV CKR_GENERAL_ERROR = 0x005;
constexpr CK_RV CKR_FUNCTION_FAILED = 0x006;
constexpr CK_RV CKR_ARGUMENTS_BAD = 0x007;
constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x011;
constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x012;
constexpr CK_RV CKR_DATA_LEN_RANGE = 0x021;
constexpr CK_RV CKR_DEVICE_ERROR = 0x030;
constexpr CK_RV CKR_DEVICE_MEMORY = 0x031;
constexpr CK_RV CKR_DEVICE_REMOVED = 0x032;
constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x040;
constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x041;
constexpr CK_RV CKR_FUNCTION_CANCELED = 0x050;
constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x054;
constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x060;
constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x062;
constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x063;
constexpr CK_RV CKR_MECHANISM_INVALID = 0x070;
constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x071;
constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x082;
constexpr CK_RV CKR_OPERATION_ACTIVE = 0x090;
constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x091;
constexpr CK_RV CKR_PIN_INCORRECT = 0x0A0;
constexpr CK_RV CKR_PIN_INVALID = 0x0A1;
constexpr CK_RV CKR_PIN_LEN_RANGE = 0x0A2;
constexpr CK_RV CKR_PIN_EXPIRED = 0x0A3;
constexpr CK_RV CKR_PIN_LOCKED = 0x0A4;
constexpr CK_RV CKR_SESSION_CLOSED = 0x0B0;
constexpr CK_RV CKR_SESSION_COUNT = 0x0B1;
constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0x0B3;
constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0x0D1;
constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0x0E0;
constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0x0E1;
constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
constexpr CK_RV CKR_USER_TYPE_INVALID = 0x103;
constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
constexpr CK_RV CKR_DOMAIN_PARAMS_INVALID = 0x130;
constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
constexpr CK_RV CKR_FUNCTION_REJECTED = 0x200;
// The start of a range, not a single code: compare with >= to recognise a vendor's own errors.
constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000;

static_assert(sizeof(CK_ULONG) == 8, "the module's unsigned long is 64 bits");
static_assert(sizeof(CK_BBOOL) == 1, "CK_BBOOL is one byte");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION is two bytes");
static_assert(sizeof(CK_ATTRIBUTE) == 24 && sizeof(CK_MECHANISM) == 24, "natural layout");
static_assert(sizeof(CK_ECDH1_DERIVE_PARAMS) == 40, "natural layout");
static_assert(sizeof(CK_SESSION_INFO) == 32, "CK_SESSION_INFO is four 64-bit fields");
static_assert(sizeof(CK_TOKEN_INFO) == 204, "the token record is packed to 204 bytes");
static_assert(offsetof(CK_TOKEN_INFO, manufacturerID) == 32, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, model) == 64, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, serialNumber) == 80, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, flags) == 96, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, ulMaxSessionCount) == 104, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, ulFreePrivateMemory) == 176, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, hardwareVersion) == 184, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, firmwareVersion) == 186, "token record layout");
static_assert(offsetof(CK_TOKEN_INFO, utcTime) == 188, "token record layout");
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 6 + 68 * sizeof(void*), "68 entry points");

#endif  // QORV_PKCS11_PKCS11_H
