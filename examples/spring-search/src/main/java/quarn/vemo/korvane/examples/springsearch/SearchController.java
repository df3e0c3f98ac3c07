package quarn.vemo.korvane.examples.springsearch;

import java.util.List;

import org.springframework.ai.document.Document;
import org.springframework.ai.vectorstore.SearchRequest;
import org.springframework.ai.vectorstore.VectorStore;
import org.springframework.ai.vectorstore.filter.FilterExpressionBuilder;
import org.springframework.http.HttpStatus;
import org.springframework.web.bind.annotation.ExceptionHandler;
import org.springframework.web.bind.annotation.GetMapping;
import org.springframework.web.bind.annotation.RequestParam;
import org.springframework.web.bind.annotation.ResponseStatus;
import org.springframework.web.bind.annotation.RestController;

/** {@code GET /search}: the packages whose descriptions mean most nearly the query. Thread-safe (stateless). */
@RestController
public class SearchController {
    private final VectorStore vectors;

    SearchController(VectorStore vectors) {
        this.vectors = vectors;
    }

    /** One package found: its score is the cosine similarity of its description and the query. */
    public record Hit(String name, String section, String description, double score) {}

    /** The answer: the query as understood and the packages found, most similar first. */
    public record Answer(String query, String section, List<Hit> packages) {}

    /**
     * Searches.
     *
     * @param q what the package should do, in words
     * @param section only packages of this Debian section (e.g. {@code games}, {@code web}), or all
     * @param k how many packages, 1 to 100
     * @return the answer
     * @throws IllegalArgumentException (answered with 400) if q is blank or k out of range
     */
    @GetMapping("/search")
    public Answer search(@RequestParam("q") String q, @RequestParam(name = "section", required = false) String section,
            @RequestParam(name = "k", defaultValue = "10") int k) {
        if (q.isBlank()) {
            throw new IllegalArgumentException("q must not be blank");
        }
        if (k < 1 || k > 100) {
            throw new IllegalArgumentException("k must be within 1..100, not " + k);
        }
        SearchRequest.Builder request = SearchRequest.builder().query(q).topK(k).similarityThresholdAll();
        if (section != null && !section.isBlank()) {
            request.filterExpression(new FilterExpressionBuilder().eq("section", section).build());
        }
        List<Hit> hits = vectors.similaritySearch(request.build()).stream()
                .map(SearchController::hit)
                .toList();
        return new Answer(q, section, hits);
    }

    private static Hit hit(Document document) {
        return new Hit((String) document.getMetadata().get("package"), (String) document.getMetadata().get("section"),
                document.getText(), Math.round(document.getScore() * 10000) / 10000.0);
    }

    @ExceptionHandler(IllegalArgumentException.class)
    @ResponseStatus(HttpStatus.BAD_REQUEST)
    Error refuse(IllegalArgumentException refused) {
        return new Error(refused.getMessage());
    }

    /** What a refused request gets back. */
    public record Error(String error) {}
}
