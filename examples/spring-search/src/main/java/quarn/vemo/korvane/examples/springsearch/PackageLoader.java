package quarn.vemo.korvane.examples.springsearch;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

import org.slf4j.Logger;
import org.slf4j.LoggerFactory;
import org.springframework.ai.document.Document;
import org.springframework.ai.vectorstore.VectorStore;
import org.springframework.boot.ApplicationArguments;
import org.springframework.boot.ApplicationRunner;
import org.springframework.stereotype.Component;

import quarn.vemo.korvane.store.DocumentStore;

/**
 * On start, embeds the packages of the list that the store does not hold yet (up to {@code korvane.demo.limit}, spread
 * evenly over the list), in groups, and logs how long it took.
 * A store that holds them all (a second start) embeds nothing. Runs once, on the starting thread.
 */
@Component
public class PackageLoader implements ApplicationRunner {
    private static final Logger LOG = LoggerFactory.getLogger(PackageLoader.class);
    /** Documents embedded and committed together: one model call, one transaction. */
    private static final int GROUP = 256;

    private final SearchProperties properties;
    private final VectorStore vectors;
    private final DocumentStore store;
    private volatile int embedded = -1;

    PackageLoader(SearchProperties properties, VectorStore vectors, DocumentStore store) {
        this.properties = properties;
        this.vectors = vectors;
        this.store = store;
    }

    /**
     * How many packages this start embedded; -1 before the loader ran.
     *
     * @return the count
     */
    public int embedded() {
        return embedded;
    }

    /** The list's lines that have a package, a section and a description. */
    private List<String[]> read() {
        List<String[]> lines = new ArrayList<>();
        try (BufferedReader reader = Files.newBufferedReader(properties.packages(), StandardCharsets.UTF_8)) {
            String line;
            while ((line = reader.readLine()) != null) {
                String[] fields = line.split("\t", 3);
                if (fields.length == 3 && !fields[0].isEmpty() && !fields[2].isBlank()) {
                    lines.add(fields);
                }
            }
        } catch (IOException failed) {
            throw new UncheckedIOException("cannot read the package list " + properties.packages(), failed);
        }
        return lines;
    }

    @Override
    public void run(ApplicationArguments args) {
        List<String[]> lines = read();
        // An even spread of the list (every step-th line), so that a subset still covers every letter and section.
        int step = Math.max(1, (lines.size() + properties.limit() - 1) / properties.limit());
        List<Document> missing = new ArrayList<>();
        int listed = 0;
        for (int i = 0; i < lines.size(); i += step) {
            String[] fields = lines.get(i);
            listed++;
            if (store.get(fields[0]).isEmpty()) {
                missing.add(Document.builder().id(fields[0]).text(fields[2])
                        .metadata(Map.of("package", fields[0], "section", fields[1])).build());
            }
        }
        if (missing.isEmpty()) {
            LOG.info("the store in {} holds all {} packages: nothing to embed", store.directory(), listed);
            embedded = 0;
            return;
        }
        LOG.info("embedding {} of {} package descriptions with MiniLM into {}", missing.size(), listed,
                store.directory());
        long start = System.nanoTime();
        for (int from = 0; from < missing.size(); from += GROUP) {
            vectors.add(missing.subList(from, Math.min(missing.size(), from + GROUP)));
            int done = Math.min(missing.size(), from + GROUP);
            if (done % (GROUP * 4) == 0 || done == missing.size()) {
                LOG.info("embedded {}/{}", done, missing.size());
            }
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        LOG.info(String.format("embedded %d descriptions in %.1f s (%.0f a second); the store holds %d",
                missing.size(), seconds, missing.size() / seconds, store.size()));
        embedded = missing.size();
    }
}
