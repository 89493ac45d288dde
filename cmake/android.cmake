# The android preset's toolchain: the NDK's own file, found through ANDROID_NDK.
include("${CMAKE_CURRENT_LIST_DIR}/android-ndk.cmake")
include("${BOARDTOOLS_NDK_TOOLCHAIN}")
