package org.quenmoor.hardware.cuda;

import static org.quenmoor.hardware.cuda.TestRun.check;

/**
 * hostView when the VM itself cannot make the buffer. Run with a small heap that the test fills,
 * so that NewDirectByteBuffer fails with the VM's own OutOfMemoryError: the bridge must return
 * null and leave that error to the caller, adding no exception of its own (one raised on top of
 * the pending error would also draw a complaint from -Xcheck:jni).
 */
public final class VmExceptionTest {
    public static void main(String[] args) {
        TestRun run = new TestRun("gpu-vm-exception");
        run.test("hostView leaves the VM's own exception alone", () -> {
            check(CU.init(), "init");
            long ctx = CU.primaryContextRetain(0);
            long managed = CU.memAllocManaged(ctx, 16);
            // Bound while there is room: binding the native method under a full heap would fail first.
            check(CU.hostView(managed, 16).capacity() == 16, "a view while there is room");
            // Between filling and emptying the heap nothing may allocate, not even a string
            // constant seen for the first time.
            Throwable raised = null;
            Object[] heap = fillHeap();
            try {
                CU.hostView(managed, 16);
            } catch (Throwable thrown) {
                raised = thrown;
            }
            boolean filled = heap != null;
            heap = null;
            check(filled, "heap filled");
            check(raised instanceof OutOfMemoryError, "the VM's OutOfMemoryError, got " + raised);
            check(CU.hostView(managed, 16).capacity() == 16, "a view once there is room again");
            check(CU.memFree(ctx, managed) && CU.primaryContextRelease(0), "release");
        });
        run.finish();
    }

    /** Allocates until not even the smallest object fits; the chain keeps everything reachable. */
    private static Object[] fillHeap() {
        Object[] chain = null;
        for (int size = 1 << 20; size > 0; size >>= 2) {
            try {
                while (true) {
                    chain = new Object[] {chain, new byte[size]};
                }
            } catch (OutOfMemoryError full) {
                // on with smaller pieces
            }
        }
        return chain;
    }
}
