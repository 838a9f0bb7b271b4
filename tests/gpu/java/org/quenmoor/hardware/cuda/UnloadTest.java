package org.quenmoor.hardware.cuda;

import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.ByteBuffer;
import java.nio.file.Path;

/**
 * The bridge in class loaders of their own, one after the other. The first loader copies to
 * and from the device (the copy back asks the buffer whether it is read-only, through the one
 * lookup the bridge keeps) and has a refusal raised, then is dropped: the VM must collect it,
 * which it cannot while the bridge holds any of its classes, and unload the bridge with it. A
 * second loader loads the bridge again and does the same. Argument: the test classes directory.
 * Prints "ok".
 */
public final class UnloadTest {
    private static final int ATTEMPTS = 200;

    private UnloadTest() {}

    public static void main(String[] args) throws Exception {
        URL classes = Path.of(args[0]).toUri().toURL();
        WeakReference<ClassLoader> first = useInOwnLoader(classes);
        for (int attempt = 0; first.get() != null; attempt++) {
            if (attempt == ATTEMPTS) {
                throw new AssertionError("the first class loader is still reachable after " + ATTEMPTS + " collections");
            }
            System.gc();
        }
        // The VM unloads the bridge once it has collected the loader (on its cleaner thread);
        // until then another loader's System.load is refused.
        for (int attempt = 0; ; attempt++) {
            try {
                useInOwnLoader(classes);
                break;
            } catch (UnsatisfiedLinkError | ExceptionInInitializerError e) {
                // A static initializer's Error reaches the caller as it is; only an exception
                // comes wrapped.
                Throwable cause = e instanceof ExceptionInInitializerError ? e.getCause() : e;
                if (attempt == ATTEMPTS || !(cause instanceof UnsatisfiedLinkError stillLoaded)
                        || !String.valueOf(stillLoaded.getMessage()).contains("another classloader")) {
                    throw e;
                }
                System.gc();
                Thread.onSpinWait();
            }
        }
        System.out.println("ok");
    }

    private static WeakReference<ClassLoader> useInOwnLoader(URL classes) throws Exception {
        // The platform loader as parent: CU and HardwareException come from this loader alone.
        try (URLClassLoader loader = new URLClassLoader(new URL[] {classes}, ClassLoader.getPlatformClassLoader())) {
            Class<?> user = Class.forName(UnloadTest.class.getName() + "$User", true, loader);
            try {
                user.getMethod("run").invoke(null);
            } catch (InvocationTargetException e) {
                if (e.getCause() instanceof Error error) {
                    throw error;
                }
                throw e;
            }
            return new WeakReference<>(loader);
        }
    }

    /** Runs inside the loader of its own. */
    public static final class User {
        private User() {}

        public static void run() {
            check(CU.init(), "init");
            int device = CU.device(0);
            long ctx = CU.primaryContextRetain(device);
            long memory = CU.memAlloc(ctx, 16);
            ByteBuffer out = ByteBuffer.allocateDirect(16);
            for (int i = 0; i < 16; i++) {
                out.put(i, (byte) (i + 1));
            }
            CU.memcpyHtoD(ctx, memory, 0, out, 0, 16);
            ByteBuffer back = ByteBuffer.allocateDirect(16);
            CU.memcpyDtoH(ctx, back, 0, memory, 0, 16);
            check(back.equals(out), "the bytes come back");
            try {
                CU.memcpyDtoH(ctx, back.asReadOnlyBuffer(), 0, memory, 0, 16);
                throw new AssertionError("a read-only buffer was written");
            } catch (RuntimeException e) {
                check(e.getClass().getName().equals("org.quenmoor.hardware.HardwareException"), "raised " + e);
                check(e.getClass().getClassLoader() == User.class.getClassLoader(),
                        "the exception class is this loader's");
            }
            check(CU.memFree(ctx, memory), "free");
            check(CU.primaryContextRelease(device), "release");
        }

        private static void check(boolean condition, String what) {
            if (!condition) {
                throw new AssertionError(what);
            }
        }
    }
}
