package quarn.vemo.korvane.bench.text;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Comparator;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;

/**
 * The long package descriptions of Debian's apt lists (the {@code *_i18n_Translation-en*} files that
 * {@code apt-get -o Acquire::Languages=en update} fetches), as the texts of the text data set.
 *
 * <p>A file is a list of stanzas separated by blank lines; each holds {@code Package:}, {@code Description-md5:}
 * and {@code Description-en:}, whose value is the short description, followed by the long description on lines
 * that start with a space (a line " ." separates paragraphs). An entry's text is the short description, then the
 * long description's paragraphs, each on a line of its own, the words of a paragraph joined by single spaces.
 *
 * <p>Stateless: every method may be called from any thread.
 */
public final class DebianDescriptions {
    private DebianDescriptions() {}

    /**
     * One description.
     *
     * @param pkg the package it describes (the lowest name, when several packages share it)
     * @param md5 its Description-md5 as the file gives it
     * @param shortDescription the first line
     * @param text the short description and the long one, as embedded
     */
    public record Entry(String pkg, String md5, String shortDescription, String text) {}

    /** The order of the data set: by package name, then (for one package described twice) by md5. */
    private static final Comparator<Entry> ORDER = Comparator.comparing(Entry::pkg).thenComparing(Entry::md5);

    /**
     * Reads every entry of the given files, compressed as apt keeps them or not, and returns the distinct
     * descriptions in the data set's order ({@link #distinct}).
     *
     * @throws UncheckedIOException naming the file that cannot be read
     */
    public static List<Entry> read(List<Path> sources) {
        List<Entry> all = new ArrayList<>();
        for (Path source : sources) {
            try (BufferedReader in = open(source)) {
                all.addAll(parse(in));
            } catch (IOException e) {
                throw new UncheckedIOException("cannot read " + source + ": " + e.getMessage(), e);
            }
        }
        return distinct(all);
    }

    /**
     * Opens a list file. apt compresses its lists as its configuration says (lz4 here, gz, xz, ... elsewhere) and
     * its own helper reads every form it writes, so compressed files are read through it rather than through a
     * decompressor of each kind.
     */
    private static BufferedReader open(Path source) throws IOException {
        String name = source.getFileName().toString();
        if (!name.matches(".*\\.(lz4|gz|xz|bz2|lzma|zst)")) {
            return Files.newBufferedReader(source, StandardCharsets.UTF_8);
        }
        Process helper = new ProcessBuilder("/usr/lib/apt/apt-helper", "cat-file", source.toString())
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        helper.getOutputStream().close();
        return new BufferedReader(new InputStreamReader(helper.getInputStream(), StandardCharsets.UTF_8)) {
            @Override
            public void close() throws IOException {
                super.close();
                try {
                    int status = helper.waitFor();
                    if (status != 0) {
                        throw new IOException("apt-helper cat-file exited with status " + status);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    throw new IOException("interrupted while reading through apt-helper", e);
                }
            }
        };
    }

    /**
     * Parses the stanzas of one file in file order, duplicates included. Stanzas without a package, an md5 or a
     * description are skipped; fields other than these three are ignored, with their continuation lines.
     *
     * @throws IOException from the reader
     */
    public static List<Entry> parse(BufferedReader in) throws IOException {
        List<Entry> entries = new ArrayList<>();
        Stanza stanza = new Stanza();
        boolean inDescription = false;
        for (String line = in.readLine(); line != null; line = in.readLine()) {
            if (line.isBlank()) {
                stanza.finish(entries);
                stanza = new Stanza();
                inDescription = false;
            } else if (line.charAt(0) == ' ' || line.charAt(0) == '\t') {
                if (inDescription) {
                    stanza.continuation(line.trim());
                }
            } else {
                int colon = line.indexOf(':');
                String field = colon < 0 ? line : line.substring(0, colon);
                String value = colon < 0 ? "" : line.substring(colon + 1).trim();
                inDescription = field.equals("Description-en");
                switch (field) {
                    case "Package": stanza.pkg = value; break;
                    case "Description-md5": stanza.md5 = value; break;
                    case "Description-en": stanza.shortDescription = value; break;
                    default: break;
                }
            }
        }
        stanza.finish(entries);
        return entries;
    }

    private static final class Stanza {
        String pkg;
        String md5;
        String shortDescription;
        final List<String> paragraphs = new ArrayList<>();
        StringBuilder paragraph = new StringBuilder();

        void continuation(String line) {
            if (line.equals(".")) {
                endParagraph();
            } else if (!line.isEmpty()) {
                if (paragraph.length() > 0) {
                    paragraph.append(' ');
                }
                paragraph.append(line);
            }
        }

        void endParagraph() {
            if (paragraph.length() > 0) {
                paragraphs.add(paragraph.toString());
                paragraph = new StringBuilder();
            }
        }

        void finish(List<Entry> entries) {
            endParagraph();
            if (pkg == null || pkg.isEmpty() || md5 == null || shortDescription == null
                    || shortDescription.isEmpty()) {
                return;
            }
            StringBuilder text = new StringBuilder(shortDescription);
            for (String p : paragraphs) {
                text.append('\n').append(p);
            }
            entries.add(new Entry(pkg, md5, shortDescription, text.toString()));
        }
    }

    /**
     * The distinct descriptions, sorted by package name (then md5): one entry per Description-md5 and one per
     * text, each kept under the lowest package name that has it. Several packages often share one description
     * (the same md5 in the main list and an update list, or a description copied between related packages),
     * and two md5s can give one text once whitespace is folded.
     */
    public static List<Entry> distinct(Collection<Entry> all) {
        Map<String, Entry> byMd5 = new HashMap<>();
        for (Entry entry : all) {
            byMd5.merge(entry.md5(), entry, DebianDescriptions::lower);
        }
        Map<String, Entry> byText = new HashMap<>();
        for (Entry entry : byMd5.values()) {
            byText.merge(entry.text(), entry, DebianDescriptions::lower);
        }
        List<Entry> kept = new ArrayList<>(byText.values());
        kept.sort(ORDER);
        return kept;
    }

    private static Entry lower(Entry a, Entry b) {
        return ORDER.compare(a, b) <= 0 ? a : b;
    }

    /**
     * SHA-256 (hex) of the entries in order, each as package, tab, text, newline: what a cache of their
     * embeddings was made from.
     */
    public static String hash(List<Entry> entries) {
        try {
            MessageDigest digest = MessageDigest.getInstance("SHA-256");
            for (Entry entry : entries) {
                digest.update((entry.pkg() + '\t' + entry.text() + '\n').getBytes(StandardCharsets.UTF_8));
            }
            return HexFormat.of().formatHex(digest.digest());
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every Java runtime has SHA-256", e);
        }
    }
}
