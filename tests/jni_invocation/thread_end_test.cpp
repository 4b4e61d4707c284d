// A native thread that asks GetJniEnv for its environment and then ends: the VM must be able
// to shut down after it. The program creates a JVM through the invocation interface, has Card
// load the library (so that its JNI_OnLoad runs as in an app), calls GetJniEnv on the loading
// thread and on native threads of its own, and then calls DestroyJavaVM, which waits for every
// attached non-daemon thread: a thread left attached makes it wait for ever. A watchdog ends
// the program with a failure when DestroyJavaVM has not returned in time.
//
//   jni_thread_end_test LIBRARY CLASS_PATH
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kWatchdogSeconds = 30;

using GetJniEnvFunction = JNIEnv* (*)();

int fail(const char* what) {
  (void)std::fprintf(stderr, "jni_thread_end_test: %s\n", what);
  return 1;
}

// Ends the process with a failure unless it has ended first.
void start_watchdog() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kWatchdogSeconds));
    static const char kLine[] = "jni_thread_end_test: DestroyJavaVM has not returned\n";
    (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
    _exit(2);
  }).detach();
}

// What a native thread saw of GetJniEnv.
struct ThreadSaw {
  bool env_given = false;
  bool env_works = false;
  bool same_env_again = false;
};

// On a thread the VM does not know: an environment that works, the same one when asked again.
// When `detach_itself`, the thread detaches on its own before it ends, as an app may.
ThreadSaw ask_on_a_native_thread(JavaVM* vm, GetJniEnvFunction get_jni_env, bool detach_itself) {
  ThreadSaw saw;
  std::thread([&] {
    JNIEnv* env = get_jni_env();
    saw.env_given = env != nullptr;
    if (env == nullptr) {
      return;
    }
    jclass string_class = env->FindClass("java/lang/String");
    saw.env_works = string_class != nullptr && env->GetVersion() >= JNI_VERSION_1_4;
    if (string_class != nullptr) {
      env->DeleteLocalRef(string_class);
    }
    saw.same_env_again = get_jni_env() == env;
    if (detach_itself) {
      (void)vm->DetachCurrentThread();
    }
  }).join();
  return saw;
}

int check(const ThreadSaw& saw, const char* which) {
  if (!saw.env_given || !saw.env_works || !saw.same_env_again) {
    (void)std::fprintf(stderr,
                       "jni_thread_end_test: %s: environment given %d, works %d, same again %d\n",
                       which, saw.env_given, saw.env_works, saw.same_env_again);
    return 1;
  }
  return 0;
}

// Loads the library as an app does: Card's static initialiser calls System.loadLibrary.
bool load_through_card(JNIEnv* env) {
  jclass card = env->FindClass("org/qorv/card/Card");
  if (card == nullptr || env->GetMethodID(card, "<init>", "()V") == nullptr) {
    env->ExceptionDescribe();
    return false;
  }
  env->DeleteLocalRef(card);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return fail("usage: jni_thread_end_test LIBRARY CLASS_PATH");
  }
  const std::string library = argv[1];
  const std::string library_dir = library.substr(0, library.rfind('/'));
  std::string class_path_option = std::string("-Djava.class.path=") + argv[2];
  std::string library_path_option = "-Djava.library.path=" + library_dir;
  std::string check_jni_option = "-Xcheck:jni";
  JavaVMOption options[] = {{class_path_option.data(), nullptr},
                            {library_path_option.data(), nullptr},
                            {check_jni_option.data(), nullptr}};
  JavaVMInitArgs init{};
  init.version = JNI_VERSION_1_8;
  init.nOptions = sizeof options / sizeof options[0];
  init.options = options;
  init.ignoreUnrecognized = JNI_FALSE;

  JavaVM* vm = nullptr;
  JNIEnv* main_env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&main_env), &init) != JNI_OK) {
    return fail("JNI_CreateJavaVM failed");
  }
  if (!load_through_card(main_env)) {
    return fail("Card did not load the library");
  }
  void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (loaded == nullptr) {
    return fail("the library the JVM loaded is not in the process");
  }
  auto get_jni_env = reinterpret_cast<GetJniEnvFunction>(dlsym(loaded, "GetJniEnv"));
  if (get_jni_env == nullptr) {
    return fail("the library exports no GetJniEnv");
  }
  if (get_jni_env() != main_env) {
    return fail("GetJniEnv on the thread that created the VM gave another environment");
  }
  int failures = check(ask_on_a_native_thread(vm, get_jni_env, false), "a thread that ends");
  failures += check(ask_on_a_native_thread(vm, get_jni_env, true),
                    "a thread that detaches itself, then ends");
  (void)dlclose(loaded);
  if (failures != 0) {
    return 1;
  }

  start_watchdog();
  if (vm->DestroyJavaVM() != JNI_OK) {
    return fail("DestroyJavaVM failed");
  }
  (void)std::printf("jni_thread_end_test: DestroyJavaVM returned after both native threads\n");
  return 0;
}
