package quarn.vemo.korvane;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Finding the native library for the running platform and processor, and loading it more than once. */
class LoaderTest {
    @TempDir
    Path folder;

    @ParameterizedTest
    @CsvSource({"Linux, amd64, linux-x86_64", "Linux, x86_64, linux-x86_64", "LINUX, AMD64, linux-x86_64",
        "Linux, aarch64, linux-aarch64", "Linux, arm64, linux-aarch64", "LINUX, AARCH64, linux-aarch64"})
    void linuxPicksThePackedLibraryByArchitecture(String os, String arch, String folder) {
        assertEquals(folder, NativeLibrary.platformFolder(os, arch));
    }

    @ParameterizedTest
    @CsvSource({"Linux, arm", "Linux, riscv64", "Mac OS X, aarch64", "Mac OS X, x86_64", "Windows 11, amd64",
        "FreeBSD, amd64", "Linux, x86"})
    void otherPlatformsAreNamedInTheFailure(String os, String arch) {
        UnsatisfiedLinkError failure =
                assertThrows(UnsatisfiedLinkError.class, () -> NativeLibrary.platformFolder(os, arch));
        assertTrue(failure.getMessage().contains("'" + os + "'"), failure::getMessage);
        assertTrue(failure.getMessage().contains("'" + arch + "'"), failure::getMessage);
        assertTrue(failure.getMessage().endsWith("it supports linux-x86_64 and linux-aarch64"), failure::getMessage);
    }

    @Test
    void theJarCarriesTheLibraryOfEachPlatform() {
        for (String folder : NativeLibrary.PLATFORMS) {
            assertNotNull(NativeLibrary.class.getResource(NativeLibrary.resourcePath(folder)), folder);
        }
        assertEquals("/native/linux-aarch64/libkorvane_jni.so", NativeLibrary.resourcePath("linux-aarch64"));
    }

    @ParameterizedTest
    @CsvSource(value = {
        "fpu sse2 avx avx2 fma f16c bmi1 bmi2 avx512f|''",
        "fpu sse2 sse4_2 popcnt|avx2 fma f16c bmi2",
        "avx2 fma bmi2|f16c",
        "avx2\tfma  f16c|bmi2"
    }, delimiter = '|')
    void cpuinfoFlagsTellTheMissingFeatures(String flags, String missing) throws IOException {
        Path cpuinfo = folder.resolve("cpuinfo");
        Files.writeString(cpuinfo, "processor\t: 0\nmodel name\t: Some CPU\nflags\t\t: " + flags
                + "\n\nprocessor\t: 1\nflags\t\t: avx2 fma f16c bmi2\n", StandardCharsets.ISO_8859_1);
        List<String> expected = missing.isEmpty() ? List.of() : Arrays.asList(missing.split(" "));
        assertEquals(expected, NativeLibrary.missingFeatures(NativeLibrary.cpuinfoFlags(cpuinfo)));
    }

    @Test
    void unreadableCpuinfoLeavesTheDecisionToTheNativeCheck() throws IOException {
        assertNull(NativeLibrary.cpuinfoFlags(folder.resolve("absent")));
        Path noFlags = Files.writeString(folder.resolve("cpuinfo"), "processor\t: 0\n");
        assertNull(NativeLibrary.cpuinfoFlags(noFlags));
        assertEquals(List.of(), NativeLibrary.missingFeatures(null));
        UnsatisfiedLinkError failure = assertThrows(UnsatisfiedLinkError.class,
                () -> NativeLibrary.requireFeatures("linux-x86_64", List.of("avx2", "bmi2"), "/proc/cpuinfo"));
        assertEquals("korvane needs an x86-64 processor with avx2, fma, f16c, bmi2 (haswell or later); /proc/cpuinfo"
                + " reports it lacks avx2, bmi2", failure.getMessage());
    }

    /**
     * An emulated processor of the generation before haswell: the host's /proc/cpuinfo, which the emulator passes
     * through, lists every feature, so the native check of the processor itself is what must answer.
     */
    @Test
    void aProcessorWithoutAvx2GetsTheLoadersMessage() throws Exception {
        Path qemu = Path.of("/usr/bin/qemu-x86_64");
        assertTrue(Files.isExecutable(qemu), "qemu-user is missing: scripts/setup.sh installs it");
        Process jvm = new ProcessBuilder(qemu.toString(), "-cpu", "Nehalem", javaCommand(), "-cp", classPath(),
                Info.class.getName()).redirectErrorStream(true).start();
        String output = finished(jvm, 120);
        assertNotEquals(0, jvm.exitValue(), output);
        assertTrue(output.contains("java.lang.UnsatisfiedLinkError: korvane needs an x86-64 processor with avx2, fma,"
                + " f16c, bmi2 (haswell or later); the processor's CPUID reports it lacks avx2, fma, f16c, bmi2"),
                output);
    }

    /** JVMs starting at once each extract their own copy. */
    @Test
    void jvmsStartingTogetherBothLoad() throws Exception {
        List<Process> jvms = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            jvms.add(new ProcessBuilder(javaCommand(), "-Djava.library.path=/nonexistent", "-cp", classPath(),
                    Info.class.getName()).redirectErrorStream(true).start());
        }
        for (Process jvm : jvms) {
            String output = finished(jvm, 120);
            assertEquals(0, jvm.exitValue(), output);
            assertTrue(output.contains("self-check passed with haswell kernels"), output);
        }
    }

    /**
     * Two class loaders of one JVM, besides the one that loaded this test, each load the classes and get a working
     * library of their own, as Spark executors and application servers do.
     */
    @Test
    void twoClassLoadersOfOneJvmBothWork() throws Exception {
        URL classes = Index.class.getProtectionDomain().getCodeSource().getLocation();
        List<Class<?>> loaded = new ArrayList<>();
        for (int i = 0; i < 2; i++) {
            try (URLClassLoader loader = new URLClassLoader(new URL[] {classes},
                    ClassLoader.getPlatformClassLoader())) {
                Class<?> index = loader.loadClass(Index.class.getName());
                assertNotSame(Index.class, index);
                loaded.add(index);
                Object builder = index.getMethod("builder").invoke(null);
                Class<?> builderType = builder.getClass();
                builderType.getMethod("dimensions", long.class).invoke(builder, 2L);
                builderType.getMethod("capacity", long.class).invoke(builder, 3L);
                try (AutoCloseable created = (AutoCloseable) builderType.getMethod("build").invoke(builder)) {
                    index.getMethod("add", long.class, float[].class)
                            .invoke(created, 100L, new float[] {0, 0, 10, 10, 20, 20});
                    Method search = index.getMethod("search", float[].class, long.class);
                    assertEquals(101L, ((long[]) search.invoke(created, new float[] {11, 11}, 1L))[0]);
                }
            }
        }
        assertNotSame(loaded.get(0), loaded.get(1));
    }

    private static String javaCommand() {
        return Path.of(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** The folder or jar the tested classes and their packed library come from. */
    private static String classPath() throws Exception {
        return Path.of(Index.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    }

    private static String finished(Process process, long seconds) throws Exception {
        byte[] output = process.getInputStream().readAllBytes();
        assertTrue(process.waitFor(seconds, TimeUnit.SECONDS), "the child JVM did not finish");
        return new String(output, StandardCharsets.UTF_8);
    }
}
