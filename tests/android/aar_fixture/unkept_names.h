// Rows in the form of jni/host_names.h, read after it by the AAR check's own test: the check
// must fail on each of them.
// A class that classes.jar lacks and no rule keeps.
#define QORV_UNKEPT_CLASS QORV_HOST_PACKAGE "/Unkept"
// A method that CK_VERSION declares and no rule keeps.
#define QORV_VERSION_METHODS(ROW) ROW("toString", "()Ljava/lang/String;")
// A native of Card under a signature that Card does not declare.
#define QORV_CARD_AGAIN_CLASS QORV_CARD_CLASS
#define QORV_CARD_AGAIN_NATIVES(ROW) ROW("verifyPIN", "(Ljava/lang/String;)I", native_verify_pin)
// A row that is not in the table's form.
#define QORV_CARD_INFO_METHODS(ROW) ROW(label)
