package quarn.vemo.korvane;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.TreeSet;

/**
 * Loads {@code libkorvane_jni} once per class loader: from {@code java.library.path} when it is installed there,
 * otherwise from the copy packed in the jar under {@code /native/<platform>/}. The jar carries {@code linux-x86_64}
 * and {@code linux-aarch64}; any other platform gets an {@link UnsatisfiedLinkError} naming it and these two.
 *
 * <p>The x86-64 library is compiled for haswell-and-later processors and would stop the JVM with an illegal
 * instruction on an older one, so the processor is checked twice: before loading, against the flags of
 * {@code /proc/cpuinfo}; and right after, through a native method built for the baseline instruction set that asks
 * the processor itself (an emulator or hypervisor may offer less than the host's {@code /proc/cpuinfo} lists). The
 * aarch64 library needs only the armv8-a baseline (its NEON extensions are chosen at run time), which the native
 * method checks alone.
 *
 * <p>Each load from the jar extracts the library to a file of its own, named by {@link Files#createTempFile}, and
 * deletes it once loaded: JVMs starting at once never share a file, and a second class loader of one JVM (as Spark
 * executors and application servers create) loads its own copy, where the JVM would refuse to hand it the copy of
 * the first.
 */
final class NativeLibrary {
    static final String LIBRARY_NAME = "korvane_jni";

    /** Processor features every kernel and the rest of the x86-64 library may use, as /proc/cpuinfo names them. */
    static final List<String> REQUIRED_FEATURES = List.of("avx2", "fma", "f16c", "bmi2");

    /** The platforms the jar carries a library for, as {@link #platformFolder} names them. */
    static final List<String> PLATFORMS = List.of("linux-x86_64", "linux-aarch64");

    /** Whether this class loader's copy of the library is loaded and checked. Guarded by the class's lock. */
    private static boolean loaded;

    private NativeLibrary() {}

    /**
     * Makes the native methods of {@link Index} callable.
     *
     * @throws UnsatisfiedLinkError when the platform has no packed library, the processor lacks a required feature
     *     (the message names each), or neither copy of the library can be loaded
     */
    static synchronized void load() {
        if (loaded) {
            return;
        }
        String os = System.getProperty("os.name");
        String arch = System.getProperty("os.arch");
        String folder = platformFolder(os, arch);
        if (folder.equals("linux-x86_64")) {
            requireFeatures(folder, missingFeatures(cpuinfoFlags(Path.of("/proc/cpuinfo"))), "/proc/cpuinfo");
        }
        try {
            System.loadLibrary(LIBRARY_NAME);
        } catch (UnsatisfiedLinkError installed) {
            try {
                loadFromJar(folder, os, arch);
            } catch (UnsatisfiedLinkError packed) {
                packed.addSuppressed(installed);
                throw packed;
            }
        }
        String missing = Index.c_missing_processor_features();
        requireFeatures(folder, missing == null || missing.isEmpty() ? List.of() : Arrays.asList(missing.split(" ")),
                folder.equals("linux-x86_64") ? "the processor's CPUID" : "the kernel's AT_HWCAP");
        loaded = true;
    }

    /**
     * The folder of the jar that holds the library for a platform.
     *
     * @throws UnsatisfiedLinkError naming the operating system and architecture when the jar has no library for them
     */
    static String platformFolder(String os, String arch) {
        String osName = os == null ? "" : os.toLowerCase(Locale.ROOT);
        String archName = arch == null ? "" : arch.toLowerCase(Locale.ROOT);
        if (osName.startsWith("linux")) {
            if (archName.equals("amd64") || archName.equals("x86_64")) {
                return "linux-x86_64";
            }
            if (archName.equals("aarch64") || archName.equals("arm64")) {
                return "linux-aarch64";
            }
        }
        throw new UnsatisfiedLinkError("korvane has no native library for operating system '" + os
                + "' on architecture '" + arch + "'; it supports " + String.join(" and ", PLATFORMS));
    }

    /** The resource path of the packed library for a platform folder. */
    static String resourcePath(String folder) {
        return "/native/" + folder + "/" + System.mapLibraryName(LIBRARY_NAME);
    }

    /**
     * The flags of the first processor listed in a {@code /proc/cpuinfo} file; null when the file cannot be read or
     * lists none (then only the native check decides).
     */
    static Set<String> cpuinfoFlags(Path cpuinfo) {
        try {
            for (String line : Files.readAllLines(cpuinfo, StandardCharsets.ISO_8859_1)) {
                int colon = line.indexOf(':');
                if (colon > 0 && line.substring(0, colon).trim().equals("flags")) {
                    return new TreeSet<>(Arrays.asList(line.substring(colon + 1).trim().split("\\s+")));
                }
            }
        } catch (IOException | RuntimeException unreadable) {
            return null;
        }
        return null;
    }

    /** The required features missing from a set of flags, in the order of {@link #REQUIRED_FEATURES}. */
    static List<String> missingFeatures(Set<String> flags) {
        List<String> missing = new ArrayList<>();
        if (flags != null) {
            for (String feature : REQUIRED_FEATURES) {
                if (!flags.contains(feature)) {
                    missing.add(feature);
                }
            }
        }
        return missing;
    }

    /**
     * @throws UnsatisfiedLinkError naming what the platform's library needs, the missing features and who reported
     *     them, when any is missing
     */
    static void requireFeatures(String folder, List<String> missing, String source) {
        if (!missing.isEmpty()) {
            String needs = folder.equals("linux-x86_64")
                    ? "an x86-64 processor with " + String.join(", ", REQUIRED_FEATURES) + " (haswell or later)"
                    : "an armv8-a processor with asimd";
            throw new UnsatisfiedLinkError("korvane needs " + needs + "; " + source + " reports it lacks "
                    + String.join(", ", missing));
        }
    }

    private static void loadFromJar(String folder, String os, String arch) {
        String resource = resourcePath(folder);
        Path extracted = null;
        try (InputStream packed = NativeLibrary.class.getResourceAsStream(resource)) {
            if (packed == null) {
                throw new UnsatisfiedLinkError("korvane jar lacks " + resource + " for " + os + " " + arch);
            }
            extracted = Files.createTempFile("libkorvane_jni", ".so");
            Files.copy(packed, extracted, StandardCopyOption.REPLACE_EXISTING);
            System.load(extracted.toAbsolutePath().toString());
        } catch (IOException e) {
            UnsatisfiedLinkError failure = new UnsatisfiedLinkError("Failed to extract " + resource + " into "
                    + (extracted != null ? extracted : "the folder java.io.tmpdir names (" + System.getProperty(
                            "java.io.tmpdir") + ")") + ": " + e);
            failure.initCause(e);
            throw failure;
        } catch (UnsatisfiedLinkError e) {
            UnsatisfiedLinkError failure = new UnsatisfiedLinkError("Failed to load " + resource + " extracted to "
                    + extracted + " (a folder mounted noexec refuses it; point java.io.tmpdir elsewhere): "
                    + e.getMessage());
            failure.initCause(e);
            throw failure;
        } finally {
            // Once mapped, the library no longer needs its file; deleting it now leaves nothing behind even
            // when the JVM is killed.
            if (extracted != null) {
                try {
                    Files.deleteIfExists(extracted);
                } catch (IOException ignored) {
                    extracted.toFile().deleteOnExit();
                }
            }
        }
    }
}
