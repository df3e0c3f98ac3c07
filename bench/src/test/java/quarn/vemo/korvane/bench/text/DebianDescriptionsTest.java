package quarn.vemo.korvane.bench.text;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.OutputStream;
import java.io.StringReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.zip.GZIPOutputStream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The texts of the text set: what a Translation-en stanza becomes, and which entries are kept. */
class DebianDescriptionsTest {
    @TempDir
    Path folder;

    /** Stanzas as apt's lists hold them, with what the parser must keep apart. */
    private static final String LIST = String.join("\n",
            "Package: zsh",
            "Description-md5: 0001",
            "Description-en: shell with lots of features",
            " Zsh is a UNIX command interpreter",
            " usable as an interactive login shell.",
            " .",
            "   * verbatim line kept as words",
            "",
            "Package: nomd5",
            "Description-en: a stanza without its md5 is no entry",
            "",
            "Package: zsh-static",
            "Description-md5: 0001",
            "Description-en: shell with lots of features",
            " Zsh is a UNIX command interpreter",
            " usable as an interactive login shell.",
            " .",
            "   * verbatim line kept as words",
            "",
            "Package: awk",
            "X-Other: a field of no interest",
            " with a continuation line that is not the description's",
            "Description-md5: 0002",
            "Description-en: pattern scanning",
            "",
            "Package: awk",
            "Description-md5: 0003",
            "Description-en: pattern scanning and processing",
            "",
            "Package: bawk",
            "Description-md5: 0004",
            "Description-en:  pattern scanning ",
            "X-Last: the file ends without a blank line");

    @Test
    void parsesStanzasKeepsOneEntryPerDescriptionAndSortsByPackage() throws IOException {
        List<DebianDescriptions.Entry> all = DebianDescriptions.parse(new BufferedReader(new StringReader(LIST)));
        assertEquals(List.of("zsh", "zsh-static", "awk", "awk", "bawk"),
                all.stream().map(DebianDescriptions.Entry::pkg).toList());
        assertEquals("shell with lots of features\n"
                + "Zsh is a UNIX command interpreter usable as an interactive login shell.\n"
                + "* verbatim line kept as words", all.get(0).text());
        assertEquals("pattern scanning", all.get(2).text());

        // One md5 shared by two packages goes under the lower name; bawk's text, once trimmed, is awk's of md5
        // 0002; one package with two descriptions keeps both, in md5 order.
        List<DebianDescriptions.Entry> kept = DebianDescriptions.distinct(all);
        assertEquals(List.of("awk 0002", "awk 0003", "zsh 0001"),
                kept.stream().map(e -> e.pkg() + " " + e.md5()).toList());
        assertEquals("shell with lots of features", kept.get(2).shortDescription());
        // The same texts in another file order give the same list and hash.
        List<DebianDescriptions.Entry> reversed = new java.util.ArrayList<>(all);
        java.util.Collections.reverse(reversed);
        assertEquals(kept, DebianDescriptions.distinct(reversed));
        assertEquals(DebianDescriptions.hash(kept), DebianDescriptions.hash(DebianDescriptions.distinct(reversed)));
        assertNotEquals(DebianDescriptions.hash(kept), DebianDescriptions.hash(kept.subList(0, 2)));
    }

    @Test
    void readsPlainAndCompressedListsAlike() throws IOException {
        assumeTrue(Files.isExecutable(Path.of("/usr/lib/apt/apt-helper")), "apt's helper reads compressed lists");
        Path plain = folder.resolve("a_i18n_Translation-en");
        Files.writeString(plain, LIST, StandardCharsets.UTF_8);
        Path compressed = folder.resolve("b_i18n_Translation-en.gz");
        try (OutputStream out = new GZIPOutputStream(Files.newOutputStream(compressed))) {
            out.write(LIST.replace("Package: zsh\n", "Package: aardvark\n").getBytes(StandardCharsets.UTF_8));
        }
        List<DebianDescriptions.Entry> read = DebianDescriptions.read(List.of(plain, compressed));
        assertEquals(List.of("aardvark", "awk", "awk"), read.stream().map(DebianDescriptions.Entry::pkg).toList());
    }
}
