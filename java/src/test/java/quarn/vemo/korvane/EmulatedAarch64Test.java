package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The aarch64 library of the jar, loaded by an aarch64 JVM (Debian's arm64 JDK, which scripts/setup.sh arm
 * installs) running under qemu-aarch64: the loader picks native/linux-aarch64/, the library's kernels are the NEON
 * ones, and an index built there finds what an exact scan finds.
 */
class EmulatedAarch64Test {
    static final Path ARM64_JAVA = Path.of("/usr/lib/jvm/java-17-openjdk-arm64/bin/java");
    static final Path QEMU = Path.of("/usr/bin/qemu-aarch64");

    @Test
    void recallOfEveryNeonFamilyMatchesAnExactScan() throws Exception {
        String output = runOnAarch64("max", EmulatedRecall.class.getName());
        System.out.print(output);
        assertTrue(output.contains("kernels compiled: serial neon neon_i8 neon_f16\n"), output);
        assertTrue(output.contains("F32 cos: recall@10") && output.contains("with neon kernels"), output);
        assertTrue(output.contains("with neon_f16 kernels"), output);
        assertTrue(output.contains("with neon_i8 kernels"), output);
    }

    /** A plain armv8-a processor lacks half arithmetic and dot products: f16 and i8 fall back to serial kernels. */
    @Test
    void aPlainArmv8ProcessorGetsTheSerialFallback() throws Exception {
        String output = runOnAarch64("cortex-a53", Info.class.getName());
        assertTrue(output.contains("kernels available: serial neon\n"), output);
        assertTrue(output.contains("self-check passed with neon kernels"), output);
    }

    /** Runs a main class of the tested classes on the aarch64 JVM as the named emulated processor; exit status 0. */
    private static String runOnAarch64(String cpu, String mainClass) throws Exception {
        assertTrue(Files.isExecutable(QEMU), "qemu-user is missing: scripts/setup.sh arm installs it");
        assertTrue(Files.isExecutable(ARM64_JAVA), "the arm64 JDK is missing: scripts/setup.sh arm installs it");
        List<String> command = new ArrayList<>(List.of(QEMU.toString(), "-cpu", cpu, ARM64_JAVA.toString(),
                "-Djava.library.path=/nonexistent", "-cp", System.getProperty("java.class.path"), mainClass));
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        // The arm64 JVM's own loader and libraries live in Debian's multiarch folders under /.
        builder.environment().put("QEMU_LD_PREFIX", "/");
        Process jvm = builder.start();
        byte[] output = jvm.getInputStream().readAllBytes();
        assertTrue(jvm.waitFor(300, TimeUnit.SECONDS), "the emulated JVM did not finish");
        String text = new String(output, StandardCharsets.UTF_8);
        assertEquals(0, jvm.exitValue(), text);
        return text;
    }
}
