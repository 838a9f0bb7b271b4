// The application's side of the plugin host, in Java: start SorvaneAUHost on a
// socket path of our choosing, connect with the JDK's own Unix-domain socket
// channel, and send one JSON request per line; every request gets exactly one
// reply line. Here: load the built-in synthesiser, render middle C into a WAV
// file, shut the host down.
//
//     javac -d /tmp/classes docs/examples/HostClient.java
//     java -cp /tmp/classes HostClient build/AudioUnit/SorvaneAUHost/SorvaneAUHost /tmp/sorvane.sock /tmp/c.wav
//
// A real client builds its requests and reads the replies with a JSON library;
// this one writes them by hand to need nothing beyond the JDK.

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;

public final class HostClient implements AutoCloseable {
    private final SocketChannel channel;
    private final BufferedReader replies;
    private final OutputStream requests;

    private HostClient(SocketChannel channel) {
        this.channel = channel;
        this.replies = new BufferedReader(new InputStreamReader(Channels.newInputStream(channel), StandardCharsets.UTF_8));
        this.requests = Channels.newOutputStream(channel);
    }

    /** Connects to the host at `socket`, trying again until it listens or `patience` has passed. */
    public static HostClient connect(Path socket, Duration patience) throws IOException, InterruptedException {
        UnixDomainSocketAddress address = UnixDomainSocketAddress.of(socket);
        Instant giveUp = Instant.now().plus(patience);
        while (true) {
            SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
            try {
                channel.connect(address);
                return new HostClient(channel);
            } catch (IOException notListeningYet) {
                channel.close();
                if (Instant.now().isAfter(giveUp)) throw notListeningYet;
                Thread.sleep(20);
            }
        }
    }

    /** Sends one request line and returns the host's reply line. */
    public String request(String json) throws IOException {
        requests.write((json + "\n").getBytes(StandardCharsets.UTF_8));
        String reply = replies.readLine();
        if (reply == null) throw new IOException("The host closed the connection");
        return reply;
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }

    /** `text` as a JSON string. */
    static String jsonString(String text) {
        StringBuilder json = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            if (c == '"' || c == '\\') json.append('\\').append(c);
            else if (c < 0x20) json.append(String.format("\\u%04x", (int) c));
            else json.append(c);
        }
        return json.append('"').toString();
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        String hostProgram = args[0];
        Path socket = Path.of(args[1]);
        Path wav = Path.of(args[2]).toAbsolutePath();  // relative paths would be the host's

        Process host = new ProcessBuilder(hostProgram, "--socket", socket.toString()).inheritIO().start();
        try (HostClient client = connect(socket, Duration.ofSeconds(30))) {
            System.out.println(client.request("{\"cmd\":\"load\",\"plugin\":\"aumu/dls /appl\",\"id\":\"piano\"}"));
            System.out.println(client.request("{\"cmd\":\"render\",\"id\":\"piano\",\"note\":60,\"velocity\":100,"
                    + "\"duration_ms\":500,\"output\":" + jsonString(wav.toString()) + "}"));
            System.out.println(client.request("{\"cmd\":\"shutdown\"}"));
            System.out.println("host exited with status " + host.waitFor());
        } finally {
            host.destroy();  // only if something above failed: after "shutdown" it has gone
            host.waitFor();
        }
    }
}
