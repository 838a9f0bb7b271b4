package ai.pemrix.sentencepiece.jni;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * One encode of a long text through lexbridge. Arguments: library, model, corpus,
 * characters. The text is built like the C++ baseline's (the corpus's lines joined
 * by spaces, repeated up to the length); prints the peak resident memory that the
 * call added, the VM's heap included.
 */
public final class SentencePieceLibraryLongInput {
    private SentencePieceLibraryLongInput() {
    }

    private static long statusKb(String field) throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith(field)) {
                return Long.parseLong(line.substring(field.length()).replace("kB", "").trim());
            }
        }
        return -1;
    }

    public static void main(String[] args) throws Exception {
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        String corpus = String.join(" ", Files.readAllLines(Path.of(args[2]), StandardCharsets.UTF_8)) + " ";
        int length = Integer.parseInt(args[3]);
        String text = corpus.repeat(length / corpus.length() + 1).substring(0, length);
        corpus = null;
        long handle = SentencePieceLibrary.createSentencePieceProcessor();
        try {
            SentencePieceLibrary.loadModel(handle, args[1]);
            System.gc();
            Files.writeString(Path.of("/proc/self/clear_refs"), "5");
            long before = statusKb("VmRSS:");
            int[] ids = SentencePieceLibrary.encode(handle, text);
            long growth = statusKb("VmHWM:") - before;
            System.out.printf("bytes=%d tokens=%d growth_kb=%d%n", text.length(), ids.length, growth);
        } finally {
            SentencePieceLibrary.deleteSentencePieceProcessor(handle);
        }
    }
}
