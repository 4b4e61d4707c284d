// Marks the functions and globals that libqorv-jni.so exports. Everything else is hidden: the
// build compiles with hidden visibility, and tests/exported_symbols.txt is the whole list.
#ifndef QORV_BASE_EXPORT_H
#define QORV_BASE_EXPORT_H

#define QORV_EXPORT __attribute__((visibility("default")))

#endif  // QORV_BASE_EXPORT_H
