/*
 * The machine-dependent half of jni.h for a Windows VM. Debian's JDKs carry only
 * their own platform's; the Windows build of lexbridge pairs this one with the
 * build machine's jni.h. On Windows a jint is a long (32 bits there), exported
 * entry points are declared for export and called with the system's convention,
 * which x64 has only one of, so the exported names stay undecorated.
 */
#ifndef LEXBRIDGE_JNI_MD_WIN32_H
#define LEXBRIDGE_JNI_MD_WIN32_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
