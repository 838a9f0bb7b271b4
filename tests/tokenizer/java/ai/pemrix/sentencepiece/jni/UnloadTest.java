package ai.pemrix.sentencepiece.jni;

import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The library in class loaders of their own, one after the other. The first loader uses every
 * kind of call (text in and out, supplementary characters, a zero character, a raised
 * EngineException) and is dropped: the VM must then collect it, which it cannot while the
 * library holds any of its classes, and unload the library with it. A second loader loads the
 * library again and makes the same calls. Arguments: the library, the test classes directory,
 * a model. Prints "ok".
 */
public final class UnloadTest {
    private static final int ATTEMPTS = 200;

    private UnloadTest() {
    }

    public static void main(String[] args) throws Exception {
        URL classes = Path.of(args[1]).toUri().toURL();
        String library = Path.of(args[0]).toAbsolutePath().toString();
        String model = args[2];

        WeakReference<ClassLoader> first = useInOwnLoader(classes, library, model);
        for (int attempt = 0; first.get() != null; attempt++) {
            if (attempt == ATTEMPTS) {
                throw new AssertionError("the first class loader is still reachable after " + ATTEMPTS + " collections");
            }
            System.gc();
        }
        // The VM unloads the library once it has collected the loader (on its cleaner thread);
        // until then another loader's System.load is refused.
        for (int attempt = 0; ; attempt++) {
            try {
                useInOwnLoader(classes, library, model);
                break;
            } catch (UnsatisfiedLinkError stillLoaded) {
                if (attempt == ATTEMPTS || !String.valueOf(stillLoaded.getMessage()).contains("another classloader")) {
                    throw stillLoaded;
                }
                System.gc();
                Thread.onSpinWait();
            }
        }
        System.out.println("ok");
    }

    private static WeakReference<ClassLoader> useInOwnLoader(URL classes, String library, String model)
            throws Exception {
        // The platform loader as parent: the bridge's classes come from this loader alone.
        try (URLClassLoader loader = new URLClassLoader(new URL[] {classes}, ClassLoader.getPlatformClassLoader())) {
            Class<?> user = Class.forName(UnloadTest.class.getName() + "$User", true, loader);
            try {
                user.getMethod("run", String.class, String.class).invoke(null, library, model);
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
        private User() {
        }

        public static void run(String library, String model) {
            System.load(library);
            long h = SentencePieceLibrary.createSentencePieceProcessor();
            try {
                SentencePieceLibrary.loadModel(h, model);
                String text = "The choir sings 😀 tonight.";
                int[] ids = SentencePieceLibrary.encode(h, text);
                check(text.equals(SentencePieceLibrary.decode(h, ids)), "decode(encode)");
                String[] pieces = SentencePieceLibrary.tokenize(h, text + " a\u0000b");
                check(Arrays.stream(pieces).anyMatch(p -> p.indexOf('\u0000') >= 0), "a piece keeps its zero");
                check(text.equals(SentencePieceLibrary.detokenize(h, SentencePieceLibrary.tokenize(h, text))),
                        "detokenize(tokenize)");
                try {
                    SentencePieceLibrary.idToPiece(h, -1);
                    throw new AssertionError("idToPiece(-1) raised nothing");
                } catch (RuntimeException e) {
                    check(e.getClass().getName().equals("ai.pemrix.engine.EngineException"), "raised " + e);
                    check(e.getClass().getClassLoader() == User.class.getClassLoader(),
                            "the exception class is this loader's");
                }
            } finally {
                SentencePieceLibrary.deleteSentencePieceProcessor(h);
            }
        }

        private static void check(boolean condition, String what) {
            if (!condition) {
                throw new AssertionError(what);
            }
        }
    }
}
