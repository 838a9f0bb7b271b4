// Runs the Java client example (docs/examples/HostClient.java) against the real
// host program, on a socket in a temporary directory, and checks what it
// printed (the host's reply lines and its exit status) and the WAV file it
// had rendered, read back byte by byte and through the JDK's own WAV reader;
// and that the page showing the example quotes the file as it is.
//
//     java -cp <classes> HostClientTest <host program> <HostClient.java> <page quoting it>
//
// Exits 0 when every check holds, 1 otherwise (each failure on standard error).

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import javax.sound.sampled.AudioFormat;
import javax.sound.sampled.AudioInputStream;
import javax.sound.sampled.AudioSystem;
import javax.sound.sampled.UnsupportedAudioFileException;

public final class HostClientTest {
    private static final int SAMPLE_RATE = 44100;
    private static final int BYTES_PER_FRAME = 4;  // 16-bit stereo
    // The example plays 500 ms; the host adds a release tail of 22050 frames.
    private static final long SHORTEST_RENDER = 22050 + 22050;

    private static int failures = 0;

    private static void check(boolean holds, String what) {
        if (!holds) {
            failures++;
            System.err.println("FAIL: " + what);
        }
    }

    public static void main(String[] args) throws Exception {
        String hostProgram = args[0];
        checkQuoted(Path.of(args[1]), Path.of(args[2]));
        Path dir = Files.createTempDirectory("sorvane-java-client");
        try {
            List<String> printed = runExample(hostProgram, dir.resolve("host.sock"), dir.resolve("note.wav"));
            checkExchange(printed, dir.resolve("note.wav"));
        } finally {
            reapChildren();
            deleteTree(dir);
        }
        if (failures > 0) {
            System.err.println(failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println("HostClientTest: all checks passed");
    }

    /** The example's main, with what it prints to standard output captured (and shown). */
    private static List<String> runExample(String hostProgram, Path socket, Path wav) throws Exception {
        PrintStream console = System.out;
        ByteArrayOutputStream captured = new ByteArrayOutputStream();
        System.setOut(new PrintStream(captured, true, StandardCharsets.UTF_8));
        try {
            HostClient.main(new String[] {hostProgram, socket.toString(), wav.toString()});
        } finally {
            System.setOut(console);
            console.print(captured.toString(StandardCharsets.UTF_8));
        }
        return captured.toString(StandardCharsets.UTF_8).lines().toList();
    }

    private static void checkExchange(List<String> printed, Path wav) throws IOException {
        check(printed.size() == 4, "four lines printed (three replies and the exit status), got " + printed);
        if (printed.size() != 4) return;
        String load = printed.get(0), render = printed.get(1), shutdown = printed.get(2);

        check(load.contains("\"status\":\"ok\"") && load.contains("\"id\":\"piano\""), "load reply: " + load);
        check(render.contains("\"status\":\"ok\""), "render reply ok: " + render);
        check(render.contains("\"id\":\"piano\""), "render reply names the id: " + render);
        String output = member(render, "\"output\":\"((?:[^\"\\\\]|\\\\.)*)\"");
        check(output != null && output.replace("\\/", "/").equals(wav.toString()),
              "render reply names the WAV file (every / written as \\/): " + render);
        String framesText = member(render, "\"frames\":(\\d+)");
        check(framesText != null, "render reply carries frames: " + render);
        check(shutdown.equals("{\"status\":\"ok\"}"), "shutdown reply: " + shutdown);
        check(printed.get(3).equals("host exited with status 0"), "host exit: " + printed.get(3));
        if (framesText == null) return;

        long frames = Long.parseLong(framesText);
        check(frames >= SHORTEST_RENDER, "at least the note and its tail rendered: " + frames + " frames");
        checkWavBytes(wav, frames);
        checkWavThroughJdk(wav, frames);
    }

    /** The page shows the example whole, as one block of Java. */
    private static void checkQuoted(Path example, Path page) throws IOException {
        String source = Files.readString(example), text = Files.readString(page);
        check(text.contains("```java\n" + source + "```\n"), page + " quotes " + example + " whole and unchanged");
    }

    private static String member(String reply, String pattern) {
        Matcher match = Pattern.compile(pattern).matcher(reply);
        return match.find() ? match.group(1) : null;
    }

    /** The RIFF WAVE layout: header, "fmt " of 16-bit PCM stereo at 44100 Hz, and a "data" chunk of `frames` frames. */
    private static void checkWavBytes(Path wav, long frames) throws IOException {
        ByteBuffer file = ByteBuffer.wrap(Files.readAllBytes(wav)).order(ByteOrder.LITTLE_ENDIAN);
        check(file.remaining() >= 12, "WAV file holds a RIFF header: " + file.remaining() + " bytes");
        if (file.remaining() < 12) return;
        check(tag(file).equals("RIFF"), "file starts with RIFF");
        check(Integer.toUnsignedLong(file.getInt()) == file.capacity() - 8, "RIFF size is the file's size less 8");
        check(tag(file).equals("WAVE"), "RIFF form WAVE");

        boolean sawFormat = false, sawData = false;
        while (file.remaining() >= 8 && !sawData) {
            String id = tag(file);
            long size = Integer.toUnsignedLong(file.getInt());
            int body = file.position();
            if (id.equals("fmt ")) {
                sawFormat = true;
                check(file.getShort() == 1, "format: PCM");
                check(file.getShort() == 2, "format: two channels");
                check(file.getInt() == SAMPLE_RATE, "format: 44100 Hz");
                check(file.getInt() == SAMPLE_RATE * BYTES_PER_FRAME, "format: byte rate");
                check(file.getShort() == BYTES_PER_FRAME, "format: block align 4");
                check(file.getShort() == 16, "format: 16 bits per sample");
            } else if (id.equals("data")) {
                sawData = true;
                check(size == frames * BYTES_PER_FRAME, "data chunk holds the frames of the reply: "
                        + size + " bytes for " + frames + " frames");
                check(body + size <= file.capacity(), "data chunk lies inside the file");
                int peak = 0;
                for (long i = 0; i < Math.min(size, file.capacity() - body) / 2; i++)
                    peak = Math.max(peak, Math.abs(file.getShort(body + (int) (2 * i))));
                check(peak > 1000, "the note is heard: peak " + peak);
            }
            file.position(body + (int) Math.min(size + (size & 1), file.capacity() - body));
        }
        check(sawFormat, "WAV file has a fmt chunk");
        check(sawData, "WAV file has a data chunk");
    }

    private static void checkWavThroughJdk(Path wav, long frames) throws IOException {
        try (AudioInputStream stream = AudioSystem.getAudioInputStream(wav.toFile())) {
            AudioFormat format = stream.getFormat();
            check(format.getEncoding() == AudioFormat.Encoding.PCM_SIGNED, "JDK reads signed PCM");
            check(format.getChannels() == 2 && format.getSampleSizeInBits() == 16
                    && format.getSampleRate() == SAMPLE_RATE && !format.isBigEndian(),
                  "JDK reads 16-bit stereo little-endian at 44100 Hz: " + format);
            check(stream.getFrameLength() == frames, "JDK reads " + stream.getFrameLength() + " frames, reply said " + frames);
        } catch (UnsupportedAudioFileException e) {
            check(false, "JDK cannot read the WAV file: " + e.getMessage());
        }
    }

    private static String tag(ByteBuffer file) {
        byte[] id = new byte[4];
        file.get(id);
        return new String(id, StandardCharsets.US_ASCII);
    }

    /** Every process this VM started and that is still there (the host, should the example not have
     * waited for it) is ended and reaped. */
    private static void reapChildren() throws Exception {
        List<ProcessHandle> left = ProcessHandle.current().children().toList();
        check(left.isEmpty(), "the example leaves no process behind: " + left);
        for (ProcessHandle child : left) {
            child.destroyForcibly();
            child.onExit().get(30, TimeUnit.SECONDS);
        }
    }

    private static void deleteTree(Path dir) throws IOException {
        try (Stream<Path> paths = Files.walk(dir)) {
            for (Path path : paths.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(path);
        }
    }
}
