package quarn.vemo.korvane.springai;

import static org.assertj.core.api.Assertions.assertThat;
import static org.assertj.core.api.Assertions.assertThatThrownBy;
import static org.assertj.core.data.Offset.offset;

import java.nio.file.Path;
import java.time.Instant;
import java.util.Date;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.springframework.ai.document.Document;
import org.springframework.ai.vectorstore.SearchRequest;
import org.springframework.ai.vectorstore.SimpleVectorStore;
import org.springframework.ai.vectorstore.filter.FilterExpressionBuilder;
import org.springframework.ai.vectorstore.filter.FilterExpressionTextParser;

import quarn.vemo.korvane.store.DocumentStore;

class KorvaneVectorStoreTest {
    @TempDir
    Path folder;
    private DocumentStore store;
    private WordsModel model;
    private KorvaneVectorStore vectors;

    /** Documents with keys absent here and there, numbers of several types, booleans and dates. */
    private static final List<Document> DOCUMENTS = List.of(
            document("d1", "bulgarian mountain village", Map.of("country", "BG", "year", 2020, "active", true,
                    "price", 1.5, "since", Date.from(Instant.parse("2020-03-01T00:00:00Z")))),
            document("d2", "dutch canal bicycle", Map.of("country", "NL", "year", 2019, "active", false,
                    "since", Date.from(Instant.parse("2019-03-01T12:30:00Z")))),
            document("d3", "bulgarian sea coast", Map.of("country", "BG", "year", 2023L)),
            document("d4", "american desert road", Map.of("country", "US", "year", 2020)),
            document("d5", "nowhere in particular", Map.of("year", 2021.0)),
            document("d6", "italian pasta kitchen", Map.of("country", "IT", "year", 2018)));

    @BeforeEach
    void open() {
        model = new WordsModel();
        store = DocumentStore.builder().directory(folder.resolve("store")).open();
        vectors = KorvaneVectorStore.builder(store, model).build();
    }

    @AfterEach
    void close() {
        store.close();
    }

    private static Document document(String id, String text, Map<String, Object> metadata) {
        return Document.builder().id(id).text(text).metadata(new HashMap<>(metadata)).build();
    }

    private Set<String> ids(List<Document> documents) {
        return documents.stream().map(Document::getId).collect(Collectors.toCollection(HashSet::new));
    }

    private Set<String> found(VectorStoreLike store, String filter) {
        return ids(store.search(SearchRequest.builder().query("anything").topK(20).similarityThresholdAll()
                .filterExpression(filter).build()));
    }

    interface VectorStoreLike {
        List<Document> search(SearchRequest request);
    }

    /**
     * Each filter finds the documents listed; those marked "same" find what Spring AI's in-memory store finds for
     * the same text (the others differ there: its comparisons match absent keys, and it compares dates as dates,
     * where this store keeps them as ISO-8601 text).
     */
    @ParameterizedTest
    @CsvSource(delimiter = ';', textBlock = """
            country == 'BG'                                       ; d1 d3          ; same
            country != 'BG'                                       ; d2 d4 d5 d6    ; same
            year > 2019                                           ; d1 d3 d4 d5    ; same
            year >= 2020 && year <= 2021                          ; d1 d4 d5       ; same
            year == 2021                                          ; d5             ; same
            year < 2020                                           ; d2 d6          ; same
            price >= 1                                            ; d1             ; other
            country in ['BG', 'NL']                               ; d1 d2 d3       ; same
            year in [2019, 2023]                                  ; d2 d3          ; same
            country nin ['BG', 'NL']                              ; d4 d5 d6       ; same
            active == true                                        ; d1             ; same
            active == false                                       ; d2             ; same
            since >= '2020-01-01T00:00:00Z'                       ; d1             ; other
            since < '2020-01-01T00:00:00Z'                        ; d2             ; other
            NOT(country == 'BG')                                  ; d2 d4 d5 d6    ; same
            country == 'BG' || year == 2019                       ; d1 d2 d3       ; same
            (country == 'BG' || country == 'NL') && year >= 2020  ; d1 d3          ; same
            country == 'BG' && NOT(year > 2020)                   ; d1             ; same
            country IS NULL                                       ; d5             ; other
            country IS NOT NULL                                   ; d1 d2 d3 d4 d6 ; other
            price IS NOT NULL && NOT(active == false)             ; d1             ; other
            country == 'XX'                                       ;                ; same
            """)
    void filtersFindTheDocumentsTheyDescribe(String filter, String expected, String oracle) {
        vectors.add(DOCUMENTS);
        Set<String> want = expected == null ? Set.of() : Set.of(expected.trim().split(" +"));
        assertThat(found(vectors::similaritySearch, filter)).as(filter).isEqualTo(want);
        if (oracle.equals("same")) {
            SimpleVectorStore simple = SimpleVectorStore.builder(model).build();
            simple.add(DOCUMENTS);
            assertThat(found(simple::similaritySearch, filter)).as("in-memory store: " + filter).isEqualTo(want);
        }
        // Deleting by the same filter removes exactly those documents.
        vectors.delete(new FilterExpressionTextParser().parse(filter));
        Set<String> left = found(vectors::similaritySearch, "year > 0 || year IS NULL");
        Set<String> all = ids(DOCUMENTS);
        all.removeAll(want);
        assertThat(left).as("left after deleting " + filter).isEqualTo(all);
    }

    @Test
    void scoresAreCosineSimilarityAndTheThresholdKeepsTheCloseOnes() {
        float[] north = {1, 0, 0, 0};
        float[] east = {0, 1, 0, 0};
        float[] between = {(float) Math.sqrt(0.5), (float) Math.sqrt(0.5), 0, 0};
        float[] south = {-1, 0, 0, 0};
        model.fix("north", north).fix("east", east).fix("between", between).fix("south", south);
        DocumentStore small = DocumentStore.builder().directory(folder.resolve("small")).dimensions(4).open();
        try (small) {
            KorvaneVectorStore four = KorvaneVectorStore.builder(small, model).build();
            four.add(List.of(new Document("e", "east", Map.of()), new Document("b", "between", Map.of()),
                    new Document("s", "south", Map.of())));

            List<Document> all = four.similaritySearch(
                    SearchRequest.builder().query("north").topK(10).similarityThresholdAll().build());
            assertThat(all).extracting(Document::getId).containsExactly("b", "e", "s");
            double[][] expected = {{Math.sqrt(0.5), 1 - Math.sqrt(0.5)}, {0, 1}, {-1, 2}};
            for (int i = 0; i < expected.length; i++) {
                assertThat(all.get(i).getScore()).isCloseTo(expected[i][0], offset(1e-5));
                assertThat((Double) all.get(i).getMetadata().get("distance"))
                        .isCloseTo(expected[i][1], offset(1e-5));
            }
            assertThat(four.similaritySearch(SearchRequest.builder().query("north").topK(10)
                    .similarityThreshold(0.5).build())).extracting(Document::getId).containsExactly("b");
            assertThat(four.similaritySearch(SearchRequest.builder().query("north").topK(2)
                    .similarityThresholdAll().build())).extracting(Document::getId).containsExactly("b", "e");
        }
    }

    @Test
    void addingAnIdAgainReplacesTheDocumentAndValuesComeBackAsKept() {
        vectors.add(List.of(document("x", "old words", Map.of("n", 1))));
        vectors.add(List.of(document("x", "new words entirely", Map.of("n", 2L, "flag", true))));
        List<Document> found = vectors.similaritySearch(SearchRequest.builder().query("new words entirely").topK(5)
                .build());
        assertThat(found).hasSize(1);
        assertThat(found.get(0).getText()).isEqualTo("new words entirely");
        assertThat(found.get(0).getMetadata()).containsEntry("n", 2L).containsEntry("flag", "true");
        assertThat(found.get(0).getScore()).isGreaterThan(0.999);
        assertThat(store.size()).isEqualTo(1);
        assertThat(vectors.<DocumentStore>getNativeClient()).containsSame(store);
    }

    @Test
    void refusesWhatTheStoreCannotKeepNamingTheDocumentAndKey() {
        assertThatThrownBy(() -> vectors.add(List.of(document("m", "text", Map.of("tags", List.of("a", "b"))))))
                .isInstanceOf(IllegalArgumentException.class).hasMessageContaining("'m'").hasMessageContaining("'tags'");
        assertThatThrownBy(() -> vectors.similaritySearch(SearchRequest.builder().query("q")
                .filterExpression(new FilterExpressionBuilder().eq("country", List.of("a")).build()).build()))
                .isInstanceOf(IllegalArgumentException.class).hasMessageContaining("country");
        assertThat(store.size()).isZero();
    }
}
