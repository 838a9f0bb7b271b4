package ai.pemrix.sentencepiece.jni;

import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.createSentencePieceProcessor;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.decode;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.deleteSentencePieceProcessor;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.detokenize;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.encode;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.idToPiece;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.loadModel;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.loadModelFromBytes;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.pieceToId;
import static ai.pemrix.sentencepiece.jni.SentencePieceLibrary.tokenize;

import ai.pemrix.engine.EngineException;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Stream;

/**
 * Drives liblexbridge from a real VM. Arguments: the library, spm_train, the
 * training corpus, and the directory of the model fuzzer's regression inputs.
 * Both models are trained here, in a temporary directory, so the run depends on
 * nothing but its arguments. Ends with "N passed, M failed".
 */
public final class SentencePieceLibraryTest {

    private interface Case {
        void run() throws Exception;
    }

    /** A trained model: its file, its serialized bytes and its vocabulary size. */
    private record Model(String name, Path file, byte[] bytes, int vocabSize) {
    }

    /** Texts whose every character is in both models' vocabularies. */
    private static final String[] ROUND_TRIP_TEXTS = {
        "",
        "The choir plays a forgotten waltz while the audience waits.",
        "Good news travels fast 😀 and music faster 🎵🎶.",
        "The score shows a G clef 𝄞 above the staff 𝄢.",
        "音楽は心の言葉です。",
        "Café musicians play naïve tunes in the façade’s shade.",
        "Музыка звучит в тишине.",
    };

    /** Supplementary characters that are single pieces of the unigram model. */
    private static final String[] SUPPLEMENTARY_PIECES = {"😀", "🎵", "𝄞"};

    private final Path spmTrain;
    private final Path corpus;
    private final Path regressions;
    private final Path workDir;
    private final List<String> corpusLines;
    private int passed;
    private int failed;

    private SentencePieceLibraryTest(Path spmTrain, Path corpus, Path regressions, Path workDir)
            throws IOException {
        this.spmTrain = spmTrain;
        this.corpus = corpus;
        this.regressions = regressions;
        this.workDir = workDir;
        this.corpusLines = Files.readAllLines(corpus, StandardCharsets.UTF_8);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 4) {
            System.out.println(
                    "usage: SentencePieceLibraryTest <liblexbridge.so> <spm_train> <corpus> <fuzz regressions>");
            System.exit(2);
        }
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        Path workDir = Files.createTempDirectory("lexbridge-test");
        int failures;
        try {
            SentencePieceLibraryTest test = new SentencePieceLibraryTest(
                    Path.of(args[1]), Path.of(args[2]), Path.of(args[3]), workDir);
            failures = test.runAll();
        } finally {
            deleteTree(workDir);
        }
        System.exit(failures == 0 ? 0 : 1);
    }

    private int runAll() throws Exception {
        Model unigram = train("unigram", 200, "--model_type=unigram");
        Model bpe = train("bpe", 600, "--model_type=bpe", "--byte_fallback=true");
        Path rules = corpus.toAbsolutePath().getParent();
        Model denormalizing = train("denormalizing", 150, "--model_type=unigram",
                "--normalization_rule_tsv=" + rules.resolve("normalization.tsv"),
                "--denormalization_rule_tsv=" + rules.resolve("denormalization.tsv"));
        List<Model> models = List.of(unigram, bpe);

        check("a model loads from its file and from its bytes, zero bytes included, with the same results",
                () -> loadsFromFileAndBytesAlike(models));
        check("a missing model file raises SentencePiece's status text", this::missingModelFile);
        check("a null model path is the empty path", this::nullModelPath);
        check("a corrupt model raises SentencePiece's status text", () -> corruptModel(unigram));
        check("encode/decode and tokenize/detokenize round trips keep every character", () -> roundTrips(models));
        check("characters outside the vocabulary round trip through byte pieces and unknown pieces",
                () -> outOfVocabularyRoundTrips(unigram, bpe));
        check("supplementary characters come back whole from tokenize and idToPiece",
                () -> supplementaryPieces(unigram));
        check("text enters as its getBytes(\"UTF-8\"), lone surrogates and long texts included",
                () -> textEntersAsGetBytes(models));
        check("text leaves as new String(bytes, \"UTF-8\") would make it, malformed pieces included",
                () -> textLeavesAsTheUtf8Decoder(unigram));
        check("null text is the empty text", () -> nullTextIsEmpty(models));
        check("a null piece in detokenize is an empty piece", () -> nullPieceIsEmpty(models));
        check("decoded text ends at its first zero byte; tokenize keeps it", () -> zeroBytes(unigram, bpe));
        check("unknown ids raise EngineException naming the id; unknown pieces give the unknown id",
                () -> unknownIdsAndPieces(models));
        check("a processor without a model raises SentencePiece's status", this::processorWithoutModel);
        check("handle 0 raises EngineException for every method and deleting it does nothing", this::zeroHandle);
        check("null arrays raise EngineException", () -> nullArrays(unigram));
        check("bad arguments and bad models raise EngineException for every method, the VM working on",
                () -> badArgumentsPerMethod(unigram));
        check("a character map that would lead SentencePiece outside it is refused, naming the fault",
                () -> brokenCharsMaps(unigram));
        check("every model the fuzzer crashed SentencePiece with is refused",
                () -> fuzzRegressions(unigram));
        check("a model loaded into a used processor replaces the old one whole, denormalizer included",
                () -> secondModelReplacesTheFirst(denormalizing, bpe, unigram));
        check("what one call leaves behind never shows in a later one", () -> resultsDoNotCarryOver(models));
        check("several threads use separate processors at once", () -> separateProcessorsInThreads(models));
        check("several threads share one processor for encoding", () -> sharedProcessorInThreads(unigram));

        System.out.println(passed + " passed, " + failed + " failed");
        return failed;
    }

    private void check(String name, Case c) {
        try {
            c.run();
            passed++;
            System.out.println("ok   " + name);
        } catch (Throwable t) {
            failed++;
            System.out.println("FAIL " + name + ": " + t);
            t.printStackTrace(System.out);
        }
    }

    // ---- cases ----

    private void loadsFromFileAndBytesAlike(List<Model> models) {
        for (Model model : models) {
            assertTrue(indexOfZero(model.bytes()) >= 0, model.name() + " model has zero bytes inside");
            long fromFile = open(model, false);
            long fromBytes = open(model, true);
            try {
                for (String text : sample()) {
                    assertArrayEquals(encode(fromFile, text), encode(fromBytes, text), "ids of " + quote(text));
                    assertArrayEquals(tokenize(fromFile, text), tokenize(fromBytes, text), "pieces of " + quote(text));
                }
            } finally {
                deleteSentencePieceProcessor(fromFile);
                deleteSentencePieceProcessor(fromBytes);
            }
        }
    }

    /** The message carries the file name as it was given, characters outside the BMP included. */
    private void missingModelFile() {
        withProcessor(h -> {
            for (String name : List.of("no-such.model", "no-such-café.model", "no-such-🎵.model")) {
                String path = workDir.resolve(name).toString();
                String message = expectEngineException(() -> loadModel(h, path));
                assertEquals("Not found: \"" + path + "\": No such file or directory Error #2", message,
                        "message for " + quote(name));
            }
        });
    }

    private void nullModelPath() {
        withProcessor(h -> assertEquals(
                expectEngineException(() -> loadModel(h, "")),
                expectEngineException(() -> loadModel(h, null)),
                "message for a null path"));
    }

    private void corruptModel(Model model) throws IOException {
        byte[] truncated = Arrays.copyOf(model.bytes(), model.bytes().length / 2);
        Path file = workDir.resolve("truncated.model");
        Files.write(file, truncated);
        withProcessor(h -> {
            String fromBytes = expectEngineException(() -> loadModelFromBytes(h, truncated));
            String fromFile = expectEngineException(() -> loadModel(h, file.toString()));
            String garbage = expectEngineException(
                    () -> loadModelFromBytes(h, "not a model".getBytes(StandardCharsets.UTF_8)));
            for (String message : List.of(fromBytes, fromFile, garbage)) {
                assertTrue(message.startsWith("Internal: "), "message " + quote(message));
            }
            assertEquals(fromBytes, garbage, "same parse failure for any bad bytes");
        });
    }

    private void roundTrips(List<Model> models) {
        for (Model model : models) {
            withModel(model, h -> {
                List<String> texts = new ArrayList<>(Arrays.asList(ROUND_TRIP_TEXTS));
                texts.add(String.join(" ", corpusLines.subList(0, 12)));
                for (String text : texts) {
                    assertEquals(text, decode(h, encode(h, text)), model.name() + " decode(encode)");
                    assertEquals(text, detokenize(h, tokenize(h, text)), model.name() + " detokenize(tokenize)");
                }
            });
        }
    }

    /**
     * The bridge fills SentencePiece's results again from call to call. Texts
     * whose results are large (a run of unknown characters: one piece with a
     * long surface, or thousands of byte pieces; a text of many pieces), small
     * and empty, in both orders and after failed calls, must give what they
     * gave the first time.
     */
    private void resultsDoNotCarryOver(List<Model> models) {
        List<String> texts = List.of("A " + "🦄".repeat(3000) + " tail", String.join(" ", corpusLines.subList(0, 60)),
                "", corpusLines.get(0), "a");
        for (Model model : models) {
            withModel(model, h -> {
                List<int[]> ids = new ArrayList<>();
                List<String[]> pieces = new ArrayList<>();
                List<String> decoded = new ArrayList<>();
                List<String> detokenized = new ArrayList<>();
                for (String text : texts) {
                    ids.add(encode(h, text));
                    pieces.add(tokenize(h, text));
                    decoded.add(decode(h, ids.get(ids.size() - 1)));
                    detokenized.add(detokenize(h, pieces.get(pieces.size() - 1)));
                }
                for (int round = 0; round < 2; round++) {
                    for (int i = texts.size() - 1; i >= 0; i--) {
                        String what = model.name() + " text " + i + " again";
                        String message = expectEngineException(() -> decode(h, new int[] {1, -1}));
                        assertEquals("Out of range: Invalid id: -1", message, "failed decode");
                        assertArrayEquals(ids.get(i), encode(h, texts.get(i)), what + ": ids");
                        assertArrayEquals(pieces.get(i), tokenize(h, texts.get(i)), what + ": pieces");
                        assertEquals(decoded.get(i), decode(h, ids.get(i)), what + ": decoded");
                        assertEquals(detokenized.get(i), detokenize(h, pieces.get(i)), what + ": detokenized");
                    }
                }
                assertEquals(0, ids.get(2).length, model.name() + " empty text's ids");
                assertEquals("", decoded.get(2), model.name() + " empty ids' text");
            });
        }
    }

    private void outOfVocabularyRoundTrips(Model unigram, Model bpe) {
        String text = "A unicorn 🦄 joins the band 🦩 tonight.";
        withModel(bpe, h -> {
            int[] ids = encode(h, text);
            assertTrue(Arrays.stream(ids).anyMatch(id -> idToPiece(h, id).equals("<0xF0>")), "byte pieces used");
            assertEquals(text, decode(h, ids), "bpe decode(encode) through byte pieces");
        });
        withModel(unigram, h -> {
            String[] pieces = tokenize(h, text);
            assertTrue(Arrays.asList(pieces).contains("🦄"), "unknown character comes back as its own piece");
            assertEquals(text, detokenize(h, pieces), "unigram detokenize(tokenize) through unknown pieces");
        });
    }

    private void supplementaryPieces(Model unigram) {
        withModel(unigram, h -> {
            int unknown = pieceToId(h, "<unk>");
            for (String character : SUPPLEMENTARY_PIECES) {
                assertTrue(Arrays.asList(tokenize(h, "x " + character)).contains(character),
                        "tokenize gives the piece " + quote(character));
                int id = pieceToId(h, character);
                assertTrue(id != unknown, quote(character) + " is in the vocabulary");
                assertEquals(character, idToPiece(h, id), "idToPiece(" + id + ")");
                assertEquals(character, decode(h, new int[] {id}), "decode of " + id);
                assertEquals(character, detokenize(h, new String[] {character}), "detokenize of the piece");
            }
        });
    }

    /**
     * Texts whose UTF-16 the bridge converts itself: each must reach SentencePiece as the bytes
     * of its getBytes("UTF-8"), which replaces a surrogate without its partner by '?'. Texts of
     * up to 2048 characters are converted in one piece, longer ones in chunks of 4096, whose
     * ends fall inside the texts below.
     */
    private void textEntersAsGetBytes(List<Model> models) {
        String line = corpusLines.get(0);
        List<String> texts = List.of(
                "a\uD800b",
                "\uDC00\uD83D",
                "x\uD83D\uD83D\uDE00y",
                "ends on a high surrogate \uD834",
                "a\u0000b \u00e9\uD55C\uFFFF 😀",
                repeatTo(line, 2048),
                repeatTo(line, 2049),
                repeatTo("a", 2047) + "😀",
                repeatTo("a", 2047) + "😀" + line,
                repeatTo("ab", 4095) + "😀" + line,
                repeatTo("ab", 4095) + "\uD83D" + line,
                repeatTo("b", 4096) + "\uDE00" + line,
                repeatTo(line + " 音楽 😀 ", 20000));
        for (Model model : models) {
            withModel(model, h -> {
                for (String text : texts) {
                    String asBytes = new String(text.getBytes(StandardCharsets.UTF_8), StandardCharsets.UTF_8);
                    String what = model.name() + " " + quote(text.length() > 40 ? text.substring(0, 40) : text)
                            + " (" + text.length() + " characters)";
                    assertArrayEquals(encode(h, asBytes), encode(h, text), "ids of " + what);
                    assertArrayEquals(tokenize(h, asBytes), tokenize(h, text), "pieces of " + what);
                    assertEquals(pieceToId(h, asBytes), pieceToId(h, text), "piece id of " + what);
                }
                String[] pieces = {"\uD800", "▁a\uDC00", "😀"};
                String[] asBytes = Arrays.stream(pieces)
                        .map(p -> new String(p.getBytes(StandardCharsets.UTF_8), StandardCharsets.UTF_8))
                        .toArray(String[]::new);
                assertEquals(detokenize(h, asBytes), detokenize(h, pieces), model.name() + " detokenize");
            });
        }
        withProcessor(h -> {
            String path = workDir + "/no-such-\uD800-😀.model";  // a Path cannot hold the surrogate
            String expected = new String(path.getBytes(StandardCharsets.UTF_8), StandardCharsets.UTF_8);
            assertEquals("Not found: \"" + expected + "\": No such file or directory Error #2",
                    expectEngineException(() -> loadModel(h, path)), "path with a lone surrogate");
        });
    }

    /**
     * Text out is the VM's UTF-8 decoding of SentencePiece's bytes. A model whose piece holds
     * bytes that are not UTF-8 (its first byte made 0xFF) gives that piece back with the
     * decoder's replacement characters. (Zero bytes and supplementary characters: see
     * zeroBytes and supplementaryPieces.)
     */
    private void textLeavesAsTheUtf8Decoder(Model model) {
        byte[] bytes = model.bytes().clone();
        int[][] pieces = pieceSpans(bytes);
        int id = pieces.length - 1;
        int[] span = pieces[id];
        byte[] pieceBytes = Arrays.copyOfRange(bytes, span[0], span[1]);
        pieceBytes[0] = (byte) 0xFF;
        System.arraycopy(pieceBytes, 0, bytes, span[0], pieceBytes.length);
        withProcessor(h -> {
            loadModelFromBytes(h, bytes);
            String expected = new String(pieceBytes, StandardCharsets.UTF_8);
            assertTrue(expected.indexOf('\uFFFD') >= 0, "the piece is malformed UTF-8");
            assertEquals(expected, idToPiece(h, id), "idToPiece of the malformed piece " + id);
        });
    }

    /** The spans of every ModelProto.pieces (1) . piece (1) string, in id order. */
    private static int[][] pieceSpans(byte[] model) {
        List<int[]> spans = new ArrayList<>();
        int[] at = {0};
        while (at[0] < model.length) {
            long key = varint(model, at);
            int wireType = (int) (key & 7);
            switch (wireType) {
                case 0 -> varint(model, at);
                case 1 -> at[0] += 8;
                case 5 -> at[0] += 4;
                case 2 -> {
                    int length = (int) varint(model, at);
                    if (key >>> 3 == 1) {
                        spans.add(field(model, at[0], at[0] + length, 1));
                    }
                    at[0] += length;
                }
                default -> throw new AssertionError("wire type " + wireType + " at " + at[0]);
            }
        }
        return spans.toArray(new int[0][]);
    }

    private static String repeatTo(String text, int length) {
        return text.repeat(length / text.length() + 1).substring(0, length);
    }

    private void nullTextIsEmpty(List<Model> models) {
        for (Model model : models) {
            withModel(model, h -> {
                assertArrayEquals(tokenize(h, ""), tokenize(h, null), "tokenize(null)");
                assertArrayEquals(encode(h, ""), encode(h, null), "encode(null)");
                assertEquals(0, encode(h, null).length, "ids of null text");
                assertEquals(pieceToId(h, ""), pieceToId(h, null), "pieceToId(null)");
            });
        }
    }

    private void nullPieceIsEmpty(List<Model> models) {
        for (Model model : models) {
            withModel(model, h -> {
                String[] pieces = tokenize(h, "The choir hums");
                String[] withNull = insert(pieces, 1, null);
                String[] withEmpty = insert(pieces, 1, "");
                assertEquals(detokenize(h, withEmpty), detokenize(h, withNull), model.name() + " null piece");
                assertEquals("The choir hums", detokenize(h, withNull), model.name() + " text around a null piece");
            });
        }
    }

    private void zeroBytes(Model unigram, Model bpe) {
        withModel(unigram, h -> {
            String[] pieces = tokenize(h, "a\u0000b c");
            assertEquals("▁a\u0000b▁c", String.join("", pieces), "pieces keep the zero character");
            assertEquals("a", detokenize(h, new String[] {"▁a", "\u0000", "b"}), "detokenize cut at zero");
        });
        withModel(bpe, h -> {
            int zeroByte = pieceToId(h, "<0x00>");
            int[] ids = concat(encode(h, "a"), new int[] {zeroByte}, encode(h, "b"));
            assertEquals("a", decode(h, ids), "decode cut at zero");
        });
    }

    private void unknownIdsAndPieces(List<Model> models) {
        for (Model model : models) {
            withModel(model, h -> {
                int size = model.vocabSize();
                assertTrue(idToPiece(h, size - 1) != null, "last id has a piece");
                for (int id : new int[] {size, -1, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
                    String message = expectEngineException(() -> idToPiece(h, id));
                    assertTrue(message.contains("id " + id + " "), "idToPiece message " + quote(message));
                    String decodeMessage = expectEngineException(() -> decode(h, new int[] {1, id}));
                    assertEquals("Out of range: Invalid id: " + id, decodeMessage, "decode message");
                }
                assertEquals(0, pieceToId(h, "no-such-piece"), "unknown piece");
                assertEquals(0, pieceToId(h, "<unk>"), "id of <unk>");
            });
        }
    }

    private void processorWithoutModel() {
        withProcessor(h -> {
            List<Case> calls = List.of(
                    () -> tokenize(h, "text"),
                    () -> encode(h, "text"),
                    () -> detokenize(h, new String[] {"▁text"}),
                    () -> decode(h, new int[] {3}));
            for (Case call : calls) {
                String message = expectEngineException(call);
                assertTrue(message.startsWith("Internal: ") && message.endsWith("Model is not initialized."),
                        "message " + quote(message));
            }
        });
    }

    private void zeroHandle() {
        List<Case> calls = List.of(
                () -> loadModel(0, corpus.toString()),
                () -> loadModelFromBytes(0, new byte[] {1, 2, 3}),
                () -> tokenize(0, "text"),
                () -> encode(0, "text"),
                () -> detokenize(0, new String[] {"▁text"}),
                () -> decode(0, new int[] {1}),
                () -> idToPiece(0, 1),
                () -> pieceToId(0, "▁text"));
        for (Case call : calls) {
            String message = expectEngineException(call);
            assertTrue(message.contains("handle is 0"), "message " + quote(message));
        }
        deleteSentencePieceProcessor(0);
    }

    private void nullArrays(Model model) {
        withModel(model, h -> {
            assertTrue(expectEngineException(() -> loadModelFromBytes(h, null)).contains("is null"), "model bytes");
            assertTrue(expectEngineException(() -> detokenize(h, null)).contains("is null"), "pieces");
            assertTrue(expectEngineException(() -> decode(h, null)).contains("is null"), "ids");
            assertEquals("The choir", decode(h, encode(h, "The choir")), "processor still usable");
        });
    }

    /** One bad call: the method, what is wrong, the call, and a text its message contains. */
    private record BadCall(String method, String what, Case call, String expected) {
    }

    private void badArgumentsPerMethod(Model model) throws Exception {
        Path fifo = workDir.resolve("model.fifo");
        Process mkfifo = new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start();
        assertEquals(0, mkfifo.waitFor(), "mkfifo exit status");
        Path truncated = workDir.resolve("half.model");
        Files.write(truncated, Arrays.copyOf(model.bytes(), model.bytes().length / 2));
        Path brokenFile = workDir.resolve("broken-map.model");
        Files.write(brokenFile, withCharsMap(model.bytes(), map -> putInt(map, 4, 0x7FFFFC00)));
        byte[] brokenBytes = withCharsMap(model.bytes(), map -> putInt(map, 0, 0x7FFFFFF0));
        String dir = workDir.toString();

        long good = open(model, true);
        long h = createSentencePieceProcessor();
        long empty = createSentencePieceProcessor();
        try {
            String text = "The choir sings 🎵 tonight.";
            int[] expected = encode(good, text);
            List<BadCall> calls = List.of(
                    new BadCall("loadModel", "a directory", () -> loadModel(h, dir), "a directory, not a model file"),
                    new BadCall("loadModel", "process memory", () -> loadModel(h, "/proc/self/mem"),
                            "Input/output error"),
                    new BadCall("loadModel", "an endless device", () -> loadModel(h, "/dev/zero"),
                            "a character device"),
                    new BadCall("loadModel", "a pipe nobody writes", () -> loadModel(h, fifo.toString()),
                            "a pipe, not a model file"),
                    new BadCall("loadModel", "a zero character in the path",
                            () -> loadModel(h, model.file() + "\u0000.txt"), "contains a zero character"),
                    new BadCall("loadModel", "a missing file", () -> loadModel(h, dir + "/none.model"),
                            "No such file or directory"),
                    new BadCall("loadModel", "half a model", () -> loadModel(h, truncated.toString()),
                            "do not parse"),
                    new BadCall("loadModel", "a broken character map", () -> loadModel(h, brokenFile.toString()),
                            "invalid model: normalizer_spec.precompiled_charsmap: "),
                    new BadCall("loadModelFromBytes", "null", () -> loadModelFromBytes(h, null), "is null"),
                    new BadCall("loadModelFromBytes", "no bytes", () -> loadModelFromBytes(h, new byte[0]),
                            "unk is not defined"),
                    new BadCall("loadModelFromBytes", "a broken character map",
                            () -> loadModelFromBytes(h, brokenBytes),
                            "invalid model: normalizer_spec.precompiled_charsmap: "),
                    new BadCall("tokenize", "no model", () -> tokenize(empty, text), "Model is not initialized"),
                    new BadCall("encode", "no model", () -> encode(empty, text), "Model is not initialized"),
                    new BadCall("detokenize", "null", () -> detokenize(good, null), "is null"),
                    new BadCall("decode", "null", () -> decode(good, null), "is null"),
                    new BadCall("decode", "a negative id", () -> decode(good, new int[] {-1}), "Invalid id: -1"),
                    new BadCall("decode", "the largest id", () -> decode(good, new int[] {Integer.MAX_VALUE}),
                            "Invalid id: " + Integer.MAX_VALUE),
                    new BadCall("idToPiece", "an id past the vocabulary", () -> idToPiece(good, model.vocabSize()),
                            "outside the model's vocabulary"),
                    new BadCall("idToPiece", "the smallest id", () -> idToPiece(good, Integer.MIN_VALUE),
                            "outside the model's vocabulary"),
                    new BadCall("pieceToId", "handle 0", () -> pieceToId(0, "▁The"), "handle is 0"));
            for (BadCall bad : calls) {
                String message = expectEngineException(bad.call());
                assertTrue(message.contains(bad.expected()),
                        bad.method() + " with " + bad.what() + ": message " + quote(message));
                assertArrayEquals(expected, encode(good, text), "encode after " + bad.method() + " with " + bad.what());
                assertEquals(text, decode(good, expected), "decode after " + bad.method() + " with " + bad.what());
            }
            // A refused model leaves the processor's own model in place.
            loadModelFromBytes(h, model.bytes());
            expectEngineException(() -> loadModelFromBytes(h, brokenBytes));
            expectEngineException(() -> loadModel(h, dir));
            assertArrayEquals(expected, encode(h, text), "encode with the model loaded before the refused ones");
        } finally {
            deleteSentencePieceProcessor(good);
            deleteSentencePieceProcessor(h);
            deleteSentencePieceProcessor(empty);
        }
    }

    private interface MapEdit {
        void apply(byte[] map);
    }

    private void brokenCharsMaps(Model model) {
        byte[] bytes = model.bytes();
        int trieSize = getInt(charsMapOf(bytes), 0);
        int mapSize = charsMapOf(bytes).length;
        List<Object[]> edits = List.of(
                new Object[] {"a trie longer than the map", (MapEdit) map -> putInt(map, 0, mapSize),
                    "exceeds the"},
                new Object[] {"a trie running into the map's last bytes", (MapEdit) map -> putInt(map, 0, mapSize - 2),
                    "exceeds the"},
                new Object[] {"a root leading outside the trie", (MapEdit) map -> putInt(map, 4, 0x7FFFFC00),
                    "outside the trie's"},
                new Object[] {"replacements without a terminating zero", (MapEdit) map -> {
                    for (int i = 4 + trieSize; i < map.length; i++) {
                        if (map[i] == 0) {
                            map[i] = 'x';
                        }
                    }
                }, "is not terminated inside the map"},
                new Object[] {"no replacements at all", (MapEdit) map -> putInt(map, 0, mapSize - 4),
                    "outside the 0 bytes of replacements"});
        withProcessor(h -> {
            for (Object[] edit : edits) {
                byte[] broken = withCharsMap(bytes, (MapEdit) edit[1]);
                String message = expectEngineException(() -> loadModelFromBytes(h, broken));
                assertTrue(message.startsWith("Internal: invalid model: normalizer_spec.precompiled_charsmap: ")
                        && message.contains((String) edit[2]), edit[0] + ": message " + quote(message));
            }
        });
    }

    /**
     * The inputs with which the fuzzer once crashed SentencePiece: two bytes of
     * text length (little-endian), the text, then the model. Each model is refused.
     */
    private void fuzzRegressions(Model model) throws IOException {
        List<Path> inputs;
        try (Stream<Path> files = Files.list(regressions)) {
            inputs = files.sorted().toList();
        }
        assertTrue(!inputs.isEmpty(), "regression inputs in " + regressions);
        withModel(model, good -> {
            int[] expected = encode(good, "The choir");
            for (Path input : inputs) {
                byte[] data = Files.readAllBytes(input);
                int textLength = Math.min((data[0] & 0xFF) | (data[1] & 0xFF) << 8, data.length - 2);
                byte[] modelBytes = Arrays.copyOfRange(data, 2 + textLength, data.length);
                withProcessor(h -> {
                    String message = expectEngineException(() -> loadModelFromBytes(h, modelBytes));
                    assertTrue(message.startsWith("Internal: invalid model: "),
                            input.getFileName() + ": message " + quote(message));
                });
                assertArrayEquals(expected, encode(good, "The choir"), "encode after " + input.getFileName());
            }
        });
    }

    /**
     * The first model's denormalizer writes ß as "ss"; a model loaded after it
     * without one must not keep it (it would point into the freed first model).
     */
    private void secondModelReplacesTheFirst(Model denormalizing, Model bpe, Model unigram) {
        String text = "Straße und Übung.";
        for (Model second : List.of(bpe, unigram)) {
            for (boolean fromBytes : new boolean[] {false, true}) {
                long h = open(denormalizing, fromBytes);
                try {
                    assertEquals("Strasse und Übung.", decode(h, encode(h, text)), "first model's decode");
                    if (fromBytes) {
                        loadModelFromBytes(h, second.bytes());
                    } else {
                        loadModel(h, second.file().toString());
                    }
                    assertEquals(text, decode(h, encode(h, text)), "decode with " + second.name() + " loaded after");
                    assertEquals(text, detokenize(h, tokenize(h, text)), "detokenize with " + second.name());
                } finally {
                    deleteSentencePieceProcessor(h);
                }
            }
        }
    }

    // ---- the normalizer's character map inside serialized model bytes ----

    /**
     * The model's bytes with its normalizer's character map edited in place (the
     * map keeps its length, so no length in the encoding changes).
     */
    private static byte[] withCharsMap(byte[] model, MapEdit edit) {
        byte[] copy = model.clone();
        int[] span = charsMapSpan(copy);
        byte[] map = Arrays.copyOfRange(copy, span[0], span[1]);
        edit.apply(map);
        System.arraycopy(map, 0, copy, span[0], map.length);
        return copy;
    }

    private static byte[] charsMapOf(byte[] model) {
        int[] span = charsMapSpan(model);
        return Arrays.copyOfRange(model, span[0], span[1]);
    }

    /** Start and end of ModelProto.normalizer_spec (3) . precompiled_charsmap (2). */
    private static int[] charsMapSpan(byte[] model) {
        int[] normalizer = field(model, 0, model.length, 3);
        int[] map = field(model, normalizer[0], normalizer[1], 2);
        assertTrue(map[1] > map[0], "the model has a character map");
        return map;
    }

    /** The span of the last length-delimited field with the number in [from, to). */
    private static int[] field(byte[] b, int from, int to, int number) {
        int[] found = {0, 0};
        int[] at = {from};
        while (at[0] < to) {
            long key = varint(b, at);
            int wireType = (int) (key & 7);
            switch (wireType) {
                case 0 -> varint(b, at);
                case 1 -> at[0] += 8;
                case 5 -> at[0] += 4;
                case 2 -> {
                    int length = (int) varint(b, at);
                    if (key >>> 3 == number) {
                        found = new int[] {at[0], at[0] + length};
                    }
                    at[0] += length;
                }
                default -> throw new AssertionError("wire type " + wireType + " at " + at[0]);
            }
        }
        return found;
    }

    private static long varint(byte[] b, int[] at) {
        long value = 0;
        for (int shift = 0; ; shift += 7) {
            byte next = b[at[0]++];
            value |= (long) (next & 0x7F) << shift;
            if (next >= 0) {
                return value;
            }
        }
    }

    private static int getInt(byte[] b, int at) {
        return (b[at] & 0xFF) | (b[at + 1] & 0xFF) << 8 | (b[at + 2] & 0xFF) << 16 | (b[at + 3] & 0xFF) << 24;
    }

    private static void putInt(byte[] b, int at, int value) {
        for (int i = 0; i < 4; i++) {
            b[at + i] = (byte) (value >>> (8 * i));
        }
    }

    private void separateProcessorsInThreads(List<Model> models) throws Exception {
        List<String> lines = corpusLines;
        List<int[][]> expected = new ArrayList<>();
        List<List<String>> expectedTexts = new ArrayList<>();
        for (Model model : models) {
            expected.add(withModelResult(model, h -> encodeAll(h, lines)));
            expectedTexts.add(withModelResult(model, h -> lines.stream().map(l -> decode(h, encode(h, l))).toList()));
        }
        List<Callable<Void>> jobs = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            int index = t % models.size();
            boolean fromBytes = t >= models.size();
            jobs.add(() -> {
                long h = open(models.get(index), fromBytes);
                try {
                    for (int round = 0; round < 3; round++) {
                        int[][] ids = encodeAll(h, lines);
                        for (int i = 0; i < lines.size(); i++) {
                            assertArrayEquals(expected.get(index)[i], ids[i], "ids of line " + i);
                            assertEquals(expectedTexts.get(index).get(i), decode(h, ids[i]), "text of line " + i);
                        }
                    }
                } finally {
                    deleteSentencePieceProcessor(h);
                }
                return null;
            });
        }
        runConcurrently(jobs);
    }

    private void sharedProcessorInThreads(Model model) throws Exception {
        long h = open(model, false);
        try {
            int[][] expected = encodeAll(h, corpusLines);
            List<Callable<Void>> jobs = new ArrayList<>();
            for (int t = 0; t < 4; t++) {
                jobs.add(() -> {
                    for (int round = 0; round < 5; round++) {
                        int[][] ids = encodeAll(h, corpusLines);
                        for (int i = 0; i < ids.length; i++) {
                            assertArrayEquals(expected[i], ids[i], "ids of line " + i);
                        }
                    }
                    return null;
                });
            }
            runConcurrently(jobs);
        } finally {
            deleteSentencePieceProcessor(h);
        }
    }

    // ---- models and processors ----

    private Model train(String name, int vocabSize, String... options) throws IOException, InterruptedException {
        Path prefix = workDir.resolve(name);
        List<String> command = new ArrayList<>(List.of(
                spmTrain.toString(),
                "--input=" + corpus,
                "--model_prefix=" + prefix,
                "--vocab_size=" + vocabSize,
                "--character_coverage=1.0",
                "--num_threads=2"));
        command.addAll(Arrays.asList(options));
        Path log = workDir.resolve(name + ".log");
        Process process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log.toFile()).start();
        if (process.waitFor() != 0) {
            throw new IOException("spm_train for " + name + " failed:\n" + Files.readString(log));
        }
        Path file = workDir.resolve(name + ".model");
        return new Model(name, file, Files.readAllBytes(file), vocabSize);
    }

    private static long open(Model model, boolean fromBytes) {
        long h = createSentencePieceProcessor();
        assertTrue(h != 0, "processor handle");
        try {
            if (fromBytes) {
                loadModelFromBytes(h, model.bytes());
            } else {
                loadModel(h, model.file().toString());
            }
        } catch (RuntimeException e) {
            deleteSentencePieceProcessor(h);
            throw e;
        }
        return h;
    }

    private interface HandleUse {
        void accept(long handle) throws Exception;
    }

    private interface HandleFunction<T> {
        T apply(long handle) throws Exception;
    }

    private static void withProcessor(HandleUse use) {
        long h = createSentencePieceProcessor();
        try {
            use.accept(h);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Exception e) {
            throw new AssertionError(e);
        } finally {
            deleteSentencePieceProcessor(h);
        }
    }

    private static void withModel(Model model, HandleUse use) {
        withModelResult(model, h -> {
            use.accept(h);
            return null;
        });
    }

    private static <T> T withModelResult(Model model, HandleFunction<T> function) {
        long h = open(model, false);
        try {
            return function.apply(h);
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Exception e) {
            throw new AssertionError(e);
        } finally {
            deleteSentencePieceProcessor(h);
        }
    }

    private static int[][] encodeAll(long h, List<String> lines) {
        int[][] ids = new int[lines.size()][];
        for (int i = 0; i < ids.length; i++) {
            ids[i] = encode(h, lines.get(i));
        }
        return ids;
    }

    private List<String> sample() {
        List<String> texts = new ArrayList<>(corpusLines.subList(0, 30));
        texts.addAll(Arrays.asList(ROUND_TRIP_TEXTS));
        return texts;
    }

    private static void runConcurrently(List<Callable<Void>> jobs) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(jobs.size());
        try {
            List<Future<Void>> futures = pool.invokeAll(jobs);
            for (Future<Void> future : futures) {
                future.get();
            }
        } finally {
            pool.shutdownNow();
        }
    }

    // ---- assertions and small utilities ----

    private static String expectEngineException(Case call) {
        try {
            call.run();
        } catch (EngineException e) {
            assertTrue(e.getMessage() != null, "EngineException has a message");
            return e.getMessage();
        } catch (Exception e) {
            throw new AssertionError("expected EngineException, got " + e, e);
        }
        throw new AssertionError("expected EngineException, nothing was raised");
    }

    private static void assertTrue(boolean condition, String what) {
        if (!condition) {
            throw new AssertionError("not true: " + what);
        }
    }

    private static void assertEquals(Object expected, Object actual, String what) {
        if (!java.util.Objects.equals(expected, actual)) {
            throw new AssertionError(what + ": expected " + show(expected) + " but got " + show(actual));
        }
    }

    private static void assertArrayEquals(int[] expected, int[] actual, String what) {
        if (!Arrays.equals(expected, actual)) {
            throw new AssertionError(what + ": expected " + Arrays.toString(expected) + " but got "
                    + Arrays.toString(actual));
        }
    }

    private static void assertArrayEquals(String[] expected, String[] actual, String what) {
        if (!Arrays.equals(expected, actual)) {
            throw new AssertionError(what + ": expected " + show(expected) + " but got " + show(actual));
        }
    }

    private static String show(Object value) {
        if (value instanceof String s) {
            return quote(s);
        }
        if (value instanceof String[] array) {
            return Arrays.stream(array).map(p -> p == null ? "null" : quote(p)).toList().toString();
        }
        return String.valueOf(value);
    }

    /** Quoted, with every non-ASCII or control character as its code point, so faults are visible. */
    private static String quote(String s) {
        StringBuilder out = new StringBuilder("\"");
        s.codePoints().forEach(cp -> {
            if (cp >= 0x20 && cp < 0x7f) {
                out.appendCodePoint(cp);
            } else {
                out.append(String.format("\\u{%X}", cp));
            }
        });
        return out.append('"').toString();
    }

    private static int indexOfZero(byte[] bytes) {
        for (int i = 0; i < bytes.length; i++) {
            if (bytes[i] == 0) {
                return i;
            }
        }
        return -1;
    }

    private static String[] insert(String[] array, int index, String value) {
        List<String> list = new ArrayList<>(Arrays.asList(array));
        list.add(index, value);
        return list.toArray(new String[0]);
    }

    private static int[] concat(int[]... parts) {
        return Arrays.stream(parts).flatMapToInt(Arrays::stream).toArray();
    }

    private static void deleteTree(Path root) throws IOException {
        try (Stream<Path> paths = Files.walk(root)) {
            for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) {
                Files.deleteIfExists(path);
            }
        }
    }
}
