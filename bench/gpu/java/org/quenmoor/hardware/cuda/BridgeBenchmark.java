package org.quenmoor.hardware.cuda;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * Per-call cost of the GPU bridge from Java against the same driver and NVRTC calls made
 * directly from C++ in this process, against the CPU-backed stand-in driver. Per-call
 * loops are timed by the calling thread's CPU time on both sides (a shared machine's other
 * processes do not count), compilations by wall time.
 */
public final class BridgeBenchmark {
    static {
        System.load(System.getProperty("cudabridge.bench.direct"));
    }

    private static native long directMemcpyHtoD(long ctx, long dst, ByteBuffer src, int bytes, int iterations);
    private static native long directMemcpyDtoH(long ctx, ByteBuffer dst, long src, int bytes, int iterations);
    private static native long directLaunch(long ctx, long function, long[] pointers, int iterations);
    private static native long directEventQuery(long ctx, long event, int iterations);
    private static native long directCompile(String source, String name);

    private static final int ITERATIONS = 1_000_000;
    private static final int ROUNDS = 7;
    private static final int COMPILES = 9;

    private static final String KERNEL = String.join("\n",
            "extern \"C\" __global__ void fourPointers(float* a, float* b, float* c, float* d,",
            "        int oa, int ob, int oc, int od, int sa, int sb, int sc, int sd, long long x, long long y) {",
            "    int i = blockIdx.x * blockDim.x + threadIdx.x;",
            "    if (i < sa) a[oa + i] = b[ob + i] * c[oc + i] + d[od + i] + (float)(x - y);",
            "}",
            "");

    interface Loop {
        long run(int iterations);  // nanoseconds of the thread's CPU time for that many calls
    }

    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private static long cpuNanos() {
        return THREADS.getCurrentThreadCpuTime();
    }

    /** Best per-call times, in nanoseconds, of the bridge and of the direct calls. */
    private record PerCall(double bridge, double direct) {
    }

    /**
     * Best of several rounds of each side, in nanoseconds per call: the least disturbed
     * measurement. The rounds of the two sides alternate, each side first in every other
     * round, so that both see the same machine and neither always runs on the caches and
     * allocator state the other left.
     */
    private static PerCall perCall(Loop bridge, Loop direct) {
        bridge.run(ITERATIONS / 5);  // warm-up: JIT, caches
        direct.run(ITERATIONS / 5);
        double bestBridge = Double.MAX_VALUE;
        double bestDirect = Double.MAX_VALUE;
        for (int round = 0; round < ROUNDS; round++) {
            boolean bridgeFirst = round % 2 == 0;
            for (Loop loop : bridgeFirst ? new Loop[] {bridge, direct} : new Loop[] {direct, bridge}) {
                long elapsed = loop.run(ITERATIONS);
                if (elapsed < 0) {
                    throw new IllegalStateException("a direct driver call failed");
                }
                double nanos = (double) elapsed / ITERATIONS;
                if (loop == bridge) {
                    bestBridge = Math.min(bestBridge, nanos);
                } else {
                    bestDirect = Math.min(bestDirect, nanos);
                }
            }
        }
        return new PerCall(bestBridge, bestDirect);
    }

    private static void report(String what, PerCall times) {
        report(what, times.bridge(), times.direct());
    }

    private static void report(String what, double bridge, double direct) {
        System.out.printf("%-28s bridge %8.1f ns  direct %8.1f ns  overhead %7.1f ns  ratio %.3f%n",
                what, bridge, direct, bridge - direct, bridge / direct);
    }

    private static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }

    public static void main(String[] args) {
        CU.init();
        long ctx = CU.primaryContextRetain(CU.device(0));
        StandInDriver.recordCalls(false);

        long device = CU.memAlloc(ctx, 4096);
        ByteBuffer host = ByteBuffer.allocateDirect(4096);
        PerCall copy = perCall(n -> {
            long start = cpuNanos();
            for (int i = 0; i < n; i++) CU.memcpyHtoD(ctx, device, 0, host, 0, 4096);
            return cpuNanos() - start;
        }, n -> directMemcpyHtoD(ctx, device, host, 4096, n));
        report("memcpyHtoD (4 KiB)", copy);
        PerCall copyBack = perCall(n -> {
            long start = cpuNanos();
            for (int i = 0; i < n; i++) CU.memcpyDtoH(ctx, host, 0, device, 0, 4096);
            return cpuNanos() - start;
        }, n -> directMemcpyDtoH(ctx, host, device, 4096, n));
        report("memcpyDtoH (4 KiB)", copyBack);

        long module = CU.moduleLoadData(ctx, CU.compile(KERNEL, "bench.cu", null, false));
        long function = CU.moduleGetFunction(ctx, module, "fourPointers");
        long[] pointers = new long[4];
        for (int i = 0; i < 4; i++) pointers[i] = CU.memAlloc(ctx, 1024);
        int[] offsets = new int[4];
        int[] sizes = {256, 256, 256, 256};
        PerCall launch = perCall(n -> {
            long start = cpuNanos();
            for (int i = 0; i < n; i++) CU.launchKernel(ctx, function, 4, 256, pointers, offsets, sizes, 1, 2, 0);
            return cpuNanos() - start;
        }, n -> directLaunch(ctx, function, pointers, n));
        report("launchKernel (4 pointers)", launch);

        long event = CU.eventCreate(ctx);
        CU.eventRecord(ctx, event, 0);
        PerCall query = perCall(n -> {
            long start = cpuNanos();
            for (int i = 0; i < n; i++) CU.eventQuery(ctx, event);
            return cpuNanos() - start;
        }, n -> directEventQuery(ctx, event, n));
        report("eventQuery", query);

        // Compilation: interleaved so that both sides see the same machine load.
        CU.compile(KERNEL, "bench.cu", null, false);
        directCompile(KERNEL, "bench.cu");
        double[] bridgeCompile = new double[COMPILES];
        double[] directCompile = new double[COMPILES];
        for (int i = 0; i < COMPILES; i++) {
            long start = System.nanoTime();
            CU.compile(KERNEL, "bench.cu", null, false);
            bridgeCompile[i] = (System.nanoTime() - start) / 1e6;
            long direct = directCompile(KERNEL, "bench.cu");
            if (direct < 0) throw new IllegalStateException("direct NVRTC compile failed");
            directCompile[i] = direct / 1e6;
        }
        double bridgeMs = median(bridgeCompile);
        double directMs = median(directCompile);
        System.out.printf("%-28s bridge %8.2f ms  direct %8.2f ms  ratio %.3f (median of %d)%n",
                "compile (small kernel, PTX)", bridgeMs, directMs, bridgeMs / directMs, COMPILES);

        double worstOverhead = 0;
        for (PerCall times : new PerCall[] {copy, copyBack, launch, query}) {
            worstOverhead = Math.max(worstOverhead, times.bridge() - times.direct());
        }
        System.out.printf("goals: compile within 5%%: %s (%.1f%%); overhead under 100 ns per call: %s (worst %.1f ns)%n",
                bridgeMs <= directMs * 1.05 ? "met" : "missed", (bridgeMs / directMs - 1) * 100,
                worstOverhead < 100 ? "met" : "missed", worstOverhead);

        CU.eventDestroy(ctx, event);
        for (long pointer : pointers) CU.memFree(ctx, pointer);
        CU.memFree(ctx, device);
        CU.moduleUnload(ctx, module);
        CU.primaryContextRelease(CU.device(0));
    }
}
