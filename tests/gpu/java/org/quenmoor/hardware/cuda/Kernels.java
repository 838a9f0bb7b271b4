package org.quenmoor.hardware.cuda;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The test kernels and their PTX image: compiled by NVRTC where it runs, or read from the
 * file that -Dcudabridge.ptx names (compiled on another machine, for processors without NVRTC).
 * Free of the bridge's exception class, so the fallback run can use it too.
 */
final class Kernels {
    static final String SOURCE = String.join("\n",
            "extern \"C\" __global__ void trailingOnly(long long first, long long second) {}",
            "extern \"C\" __global__ void twoPointers(float* a, float* b, int offsetA, int offsetB,",
            "                                        int sizeA, int sizeB, long long first, long long second) {",
            "    int i = blockIdx.x * blockDim.x + threadIdx.x;",
            "    if (i < sizeA && i < sizeB) a[offsetA + i] += b[offsetB + i] * (float)(first + second);",
            "}",
            manyPointers(16),
            manyPointers(17),
            "");

    /** The largest pointer count the bridge lays out without allocating, and one more. */
    static final int[] MANY_POINTER_COUNTS = {16, 17};

    /** An empty kernel "pointers<n>" with the launch layout for n pointers. */
    private static String manyPointers(int n) {
        StringBuilder parameters = new StringBuilder();
        for (String type : new String[] {"float* p", "int o", "int s"}) {
            for (int i = 0; i < n; i++) {
                parameters.append(type).append(i).append(", ");
            }
        }
        return "extern \"C\" __global__ void pointers" + n + "(" + parameters + "long long first, long long second) {}";
    }

    private static byte[] image;

    private Kernels() {}

    static byte[] ptx() {
        if (image == null) {
            String compiledElsewhere = System.getProperty("cudabridge.ptx");
            try {
                image = compiledElsewhere == null ? CU.compile(SOURCE, "kernels.cu", null, false)
                        : Files.readAllBytes(Path.of(compiledElsewhere));
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }
        return image;
    }
}
