package ai.pemrix.sentencepiece.jni;

import ai.pemrix.engine.EngineException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Run with the process's address space limited (ulimit -v) so that SentencePiece
 * runs out of native memory on a long text: std::bad_alloc must come out of the
 * bridge as EngineException, not end the VM, and the processor must work on.
 * Arguments: the library, a model, a text file, and the length of the long text
 * in characters. Prints "ok" at the end.
 */
public final class OutOfNativeMemoryTest {
    private OutOfNativeMemoryTest() {
    }

    public static void main(String[] args) throws Exception {
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        String sample = String.join(" ", Files.readAllLines(Path.of(args[2]), StandardCharsets.UTF_8)
                .stream().filter(line -> line.chars().allMatch(c -> c < 128)).toList()) + " ";
        int length = Integer.parseInt(args[3]);
        String longText = sample.repeat(length / sample.length() + 1).substring(0, length);
        String shortText = "The choir sings.";

        long h = SentencePieceLibrary.createSentencePieceProcessor();
        try {
            SentencePieceLibrary.loadModel(h, args[1]);
            int[] expected = SentencePieceLibrary.encode(h, shortText);
            expectOutOfMemory("encode", () -> SentencePieceLibrary.encode(h, longText));
            check(Arrays.equals(expected, SentencePieceLibrary.encode(h, shortText)), "encode after encode");
            expectOutOfMemory("tokenize", () -> SentencePieceLibrary.tokenize(h, longText));
            check(shortText.equals(SentencePieceLibrary.decode(h, SentencePieceLibrary.encode(h, shortText))),
                    "decode after tokenize");
        } finally {
            SentencePieceLibrary.deleteSentencePieceProcessor(h);
        }
        System.out.println("ok");
    }

    private static void expectOutOfMemory(String method, Runnable call) {
        try {
            call.run();
        } catch (EngineException e) {
            check(e.getMessage().equals(method + ": out of native memory"), "message " + e.getMessage());
            return;
        }
        throw new AssertionError(method + " of the long text succeeded; the memory limit is too high");
    }

    private static void check(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError("not true: " + what);
        }
    }
}
