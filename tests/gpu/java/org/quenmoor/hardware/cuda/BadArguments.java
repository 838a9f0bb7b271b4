package org.quenmoor.hardware.cuda;

import static org.quenmoor.hardware.cuda.TestRun.calls;
import static org.quenmoor.hardware.cuda.TestRun.check;
import static org.quenmoor.hardware.cuda.TestRun.equal;
import static org.quenmoor.hardware.cuda.TestRun.raises;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.List;

/**
 * Arguments that must never reach the driver or the VM's memory: offsets and sizes outside the
 * host buffer, negative values, sums that wrap, capacities a direct buffer cannot have, buffers
 * the driver must not write. Each is refused with the bridge's exception before any driver call
 * other than binding the context, and the VM carries on with its memory intact.
 *
 * <p>Shared by the run with HardwareException and the fallback run without it, which expects
 * plain RuntimeException; so this class never names HardwareException.
 */
final class BadArguments {
    private static final long TB = 1L << 40;
    private static final byte HOST_FILL = 0x3c;
    private static final byte DEVICE_FILL = 0x5a;
    private static final int SMALL_AT = 2048;

    private BadArguments() {}

    /** One refused call: the method, what is wrong, the exact message, and whether it binds a context first. */
    private record Case(String method, String what, String message, boolean binds, TestRun.Call call) {
        static Case bound(String method, String what, String message, TestRun.Call call) {
            return new Case(method, what, message, true, call);
        }

        static Case unbound(String method, String what, String message, TestRun.Call call) {
            return new Case(method, what, message, false, call);
        }
    }

    /** Memory the cases aim at, each filled so that a stray write shows. */
    private static final class Fixture implements AutoCloseable {
        final long ctx;
        final long device;
        final long other;
        final long managed;
        final long stream;
        final long module;
        final long function;
        /** An 8-byte buffer in the middle of a larger one, so that writes past it land in memory we check. */
        final ByteBuffer backing = ByteBuffer.allocateDirect(4096);
        final ByteBuffer small;
        final MappedByteBuffer readOnlyMapping;

        Fixture(long ctx) throws IOException {
            this.ctx = ctx;
            for (int i = 0; i < backing.capacity(); i++) backing.put(i, HOST_FILL);
            small = backing.slice(SMALL_AT, 8);
            device = CU.memAlloc(ctx, 4096);
            other = CU.memAlloc(ctx, 4096);
            managed = CU.memAllocManaged(ctx, 64);
            stream = CU.streamCreate(ctx);
            module = CU.moduleLoadData(ctx, Kernels.ptx());
            function = CU.moduleGetFunction(ctx, module, "trailingOnly");
            ByteBuffer fill = ByteBuffer.allocateDirect(4096);
            for (int i = 0; i < fill.capacity(); i++) fill.put(i, DEVICE_FILL);
            CU.memcpyHtoD(ctx, device, 0, fill, 0, 4096);
            readOnlyMapping = readOnlyFile();
        }

        /** A file mapped read-only: a write into it by the driver would end the VM. */
        private static MappedByteBuffer readOnlyFile() throws IOException {
            Path file = Files.createTempFile("cudabridge-read-only", ".bin");
            try {
                Files.write(file, new byte[64]);
                try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
                    return channel.map(FileChannel.MapMode.READ_ONLY, 0, 64);
                }
            } finally {
                Files.delete(file);
            }
        }

        void checkUntouched() {
            for (int i = 0; i < backing.capacity(); i++) {
                equal(HOST_FILL, backing.get(i), "host byte " + i);
            }
            ByteBuffer back = ByteBuffer.allocateDirect(4096);
            CU.memcpyDtoH(ctx, back, 0, device, 0, 4096);
            for (int i = 0; i < back.capacity(); i++) {
                equal(DEVICE_FILL, back.get(i), "device byte " + i);
            }
        }

        @Override
        public void close() {
            CU.moduleUnload(ctx, module);
            CU.streamDestroy(ctx, stream);
            CU.memFree(ctx, managed);
            CU.memFree(ctx, other);
            CU.memFree(ctx, device);
        }
    }

    private static String beyond(String method, String offset, long at, long bytes) {
        return method + ": " + offset + " + bytes (" + at + " + " + bytes + ") exceeds the buffer's capacity of 8 bytes";
    }

    private static String negative(String method, String argument, long value) {
        return method + ": " + argument + " is negative (" + value + ")";
    }

    private static String wraps(String method, String sum) {
        return method + ": " + sum + " runs past the end of the 64-bit address space";
    }

    private static String tooLarge(long capacity) {
        return "hostView: capacity " + capacity + " is more than a direct buffer can hold (2147483647 bytes)";
    }

    private static List<Case> cases(long ctx, Fixture f) {
        ByteBuffer small = f.small;
        long device = f.device;
        long top = -8L;  // 0xffff_ffff_ffff_fff8: 16 bytes from it wrap around
        String htod = "memcpyHtoD";
        String dtoh = "memcpyDtoH";
        return List.of(
                Case.bound(htod, "4096 bytes from an 8-byte buffer", beyond(htod, "srcOffset", 0, 4096),
                        () -> CU.memcpyHtoD(ctx, device, 0, small, 0, 4096)),
                Case.bound(htod, "srcOffset 1 << 40", beyond(htod, "srcOffset", TB, 8),
                        () -> CU.memcpyHtoD(ctx, device, 0, small, TB, 8)),
                Case.bound(htod, "one byte past the end", beyond(htod, "srcOffset", 1, 8),
                        () -> CU.memcpyHtoD(ctx, device, 0, small, 1, 8)),
                Case.bound(htod, "srcOffset + bytes beyond Long.MAX_VALUE",
                        beyond(htod, "srcOffset", Long.MAX_VALUE, Long.MAX_VALUE),
                        () -> CU.memcpyHtoD(ctx, device, 0, small, Long.MAX_VALUE, Long.MAX_VALUE)),
                Case.bound(htod, "a negative srcOffset", negative(htod, "srcOffset", -1),
                        () -> CU.memcpyHtoD(ctx, device, 0, small, -1, 4)),
                Case.bound(htod, "negative bytes", negative(htod, "bytes", -8),
                        () -> CU.memcpyHtoD(ctx, device, 0, small, 0, -8)),
                Case.bound(htod, "dstOffset -(1 << 40)", negative(htod, "dstOffset", -TB),
                        () -> CU.memcpyHtoD(ctx, device, -TB, small, 0, 8)),
                Case.bound(htod, "dst + dstOffset wrapping", wraps(htod, "dst + dstOffset + bytes"),
                        () -> CU.memcpyHtoD(ctx, top, 16, small, 0, 8)),
                Case.bound(htod, "a heap buffer", htod + " requires a direct buffer",
                        () -> CU.memcpyHtoD(ctx, device, 0, ByteBuffer.allocate(8), 0, 8)),
                Case.bound(htod, "a null buffer", htod + " requires a direct buffer",
                        () -> CU.memcpyHtoD(ctx, device, 0, null, 0, 8)),

                Case.bound(dtoh, "64 bytes into an 8-byte buffer", beyond(dtoh, "dstOffset", 0, 64),
                        () -> CU.memcpyDtoH(ctx, small, 0, device, 0, 64)),
                Case.bound(dtoh, "dstOffset -(1 << 40)", negative(dtoh, "dstOffset", -TB),
                        () -> CU.memcpyDtoH(ctx, small, -TB, device, 0, 8)),
                Case.bound(dtoh, "dstOffset past the end, no bytes", beyond(dtoh, "dstOffset", 9, 0),
                        () -> CU.memcpyDtoH(ctx, small, 9, device, 0, 0)),
                Case.bound(dtoh, "dstOffset + bytes beyond Long.MAX_VALUE", beyond(dtoh, "dstOffset", Long.MAX_VALUE, 2),
                        () -> CU.memcpyDtoH(ctx, small, Long.MAX_VALUE, device, 0, 2)),
                Case.bound(dtoh, "negative bytes", negative(dtoh, "bytes", Long.MIN_VALUE),
                        () -> CU.memcpyDtoH(ctx, small, 0, device, 0, Long.MIN_VALUE)),
                Case.bound(dtoh, "a negative srcOffset", negative(dtoh, "srcOffset", -1),
                        () -> CU.memcpyDtoH(ctx, small, 0, device, -1, 8)),
                Case.bound(dtoh, "src + srcOffset wrapping", wraps(dtoh, "src + srcOffset + bytes"),
                        () -> CU.memcpyDtoH(ctx, small, 0, top, 16, 8)),
                Case.bound(dtoh, "a read-only view", dtoh + " requires a writable buffer",
                        () -> CU.memcpyDtoH(ctx, small.asReadOnlyBuffer(), 0, device, 0, 8)),
                Case.bound(dtoh, "a read-only file mapping", dtoh + " requires a writable buffer",
                        () -> CU.memcpyDtoH(ctx, f.readOnlyMapping, 0, device, 0, 8)),
                Case.bound(dtoh, "a heap buffer", dtoh + " requires a direct buffer",
                        () -> CU.memcpyDtoH(ctx, ByteBuffer.allocate(8), 0, device, 0, 8)),
                Case.bound(dtoh, "a null buffer", dtoh + " requires a direct buffer",
                        () -> CU.memcpyDtoH(ctx, null, 0, device, 0, 8)),

                Case.bound("memcpyDtoD", "negative bytes", negative("memcpyDtoD", "bytes", -1),
                        () -> CU.memcpyDtoD(ctx, f.other, device, -1)),
                Case.bound("memcpyDtoD", "dst + bytes wrapping", wraps("memcpyDtoD", "dst + bytes"),
                        () -> CU.memcpyDtoD(ctx, top, device, 16)),
                Case.bound("memcpyDtoD", "src + bytes wrapping", wraps("memcpyDtoD", "src + bytes"),
                        () -> CU.memcpyDtoD(ctx, f.other, top, 16)),
                Case.bound("memcpyDtoDAsync", "negative bytes", negative("memcpyDtoDAsync", "bytes", -TB),
                        () -> CU.memcpyDtoDAsync(ctx, f.other, device, -TB, f.stream)),
                Case.bound("memcpyDtoDAsync", "dst + bytes wrapping", wraps("memcpyDtoDAsync", "dst + bytes"),
                        () -> CU.memcpyDtoDAsync(ctx, top, device, 16, f.stream)),
                Case.bound("memcpyDtoDAsync", "src + bytes wrapping", wraps("memcpyDtoDAsync", "src + bytes"),
                        () -> CU.memcpyDtoDAsync(ctx, f.other, top, 16, f.stream)),

                Case.bound("memAlloc", "negative bytes", negative("memAlloc", "bytes", -1),
                        () -> CU.memAlloc(ctx, -1)),
                Case.bound("memAlloc", "Long.MIN_VALUE bytes", negative("memAlloc", "bytes", Long.MIN_VALUE),
                        () -> CU.memAlloc(ctx, Long.MIN_VALUE)),
                Case.bound("memAllocManaged", "negative bytes", negative("memAllocManaged", "bytes", -16),
                        () -> CU.memAllocManaged(ctx, -16)),

                Case.unbound("hostView", "capacity 2^32 + 16", tooLarge((1L << 32) + 16),
                        () -> CU.hostView(f.managed, (1L << 32) + 16)),
                Case.unbound("hostView", "capacity 2^31", tooLarge(1L << 31), () -> CU.hostView(f.managed, 1L << 31)),
                Case.unbound("hostView", "capacity Long.MAX_VALUE", tooLarge(Long.MAX_VALUE),
                        () -> CU.hostView(f.managed, Long.MAX_VALUE)),
                Case.unbound("hostView", "a negative capacity", negative("hostView", "capacity", -1),
                        () -> CU.hostView(f.managed, -1)),
                Case.unbound("hostView", "address 0", "hostView: address is null", () -> CU.hostView(0, 16)),
                Case.unbound("hostView", "address + capacity wrapping", wraps("hostView", "address + capacity"),
                        () -> CU.hostView(top, 16)),

                Case.bound("launchKernel", "a negative gridX", negative("launchKernel", "gridX", -1),
                        () -> CU.launchKernel(ctx, f.function, -1, 32, new long[0], new int[0], new int[0], 0, 0, 0)),
                Case.bound("launchKernel", "a negative blockX", negative("launchKernel", "blockX", Integer.MIN_VALUE),
                        () -> CU.launchKernel(ctx, f.function, 1, Integer.MIN_VALUE, new long[0], new int[0],
                                new int[0], 0, 0, 0)));
    }

    /** Every case raises exactly `type` with its message and reaches no driver call past binding. */
    static void refusedWith(long ctx, Class<? extends RuntimeException> type) throws IOException {
        try (Fixture f = new Fixture(ctx)) {
            long launches = StandInDriver.launchCount();
            List<String> failures = new ArrayList<>();
            for (Case c : cases(ctx, f)) {
                String name = c.method() + " with " + c.what();
                StandInDriver.reset();
                try {
                    RuntimeException e = raises(type, c.call());
                    equal(c.message(), e.getMessage(), name);
                    calls(c.binds() ? List.of("cuCtxSetCurrent") : List.of(), name);
                } catch (AssertionError failure) {
                    failures.add(failure.getMessage());
                }
            }
            check(failures.isEmpty(), failures.size() + " cases failed:\n  " + String.join("\n  ", failures));
            equal(launches, StandInDriver.launchCount(), "nothing launched");
            f.checkUntouched();
        }
    }

    /** The largest sound arguments still go through: exact fits at both ends of the buffer. */
    static void boundariesAccepted(long ctx) throws IOException {
        try (Fixture f = new Fixture(ctx)) {
            ByteBuffer source = ByteBuffer.allocateDirect(8);
            for (int i = 0; i < 8; i++) source.put(i, (byte) (i + 1));
            CU.memcpyHtoD(ctx, f.device, 4088, source, 0, 8);
            CU.memcpyDtoH(ctx, f.small, 0, f.device, 4088, 8);
            CU.memcpyDtoH(ctx, f.small, 8, f.device, 0, 0);
            CU.memcpyHtoD(ctx, f.device, 0, source, 8, 0);
            for (int i = 0; i < 8; i++) {
                equal((byte) (i + 1), f.small.get(i), "byte " + i + " through the device");
            }
            equal(HOST_FILL, f.backing.get(SMALL_AT - 1), "byte before the buffer");
            equal(HOST_FILL, f.backing.get(SMALL_AT + 8), "byte after the buffer");
            CU.memcpyHtoD(ctx, f.device, 0, f.readOnlyMapping, 56, 8);  // reading a read-only buffer is fine
            ByteBuffer view = CU.hostView(f.managed, 64);
            check(view.capacity() == 64, "view of the managed memory");
            check(CU.hostView(f.managed, 0).capacity() == 0, "empty view");
            check(CU.memcpyDtoD(ctx, f.other, f.device, 0), "zero bytes between devices");
        }
    }
}
