package quarn.vemo.korvane.examples.springsearch;

import static org.assertj.core.api.Assertions.assertThat;

import java.net.URI;
import java.net.URLEncoder;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.springframework.boot.builder.SpringApplicationBuilder;
import org.springframework.context.ConfigurableApplicationContext;

import tools.jackson.databind.JsonNode;
import tools.jackson.databind.ObjectMapper;

/**
 * Starts the application on a random port over 29 real packages (src/test/resources/packages.tsv), asks it over
 * HTTP, then starts it again on the same folder: the second start embeds nothing and answers the same.
 */
class SpringSearchApplicationTest {
    private static final Path PACKAGES = Path.of("src/test/resources/packages.tsv");
    private final HttpClient http = HttpClient.newHttpClient();
    private final ObjectMapper json = new ObjectMapper();

    @TempDir
    Path folder;

    private ConfigurableApplicationContext start() {
        return new SpringApplicationBuilder(SpringSearchApplication.class).run("--server.port=0",
                "--server.address=127.0.0.1",
                "--spring.ai.vectorstore.korvane.directory=" + folder.resolve("store"),
                "--korvane.demo.packages=" + PACKAGES.toAbsolutePath(), "--korvane.demo.limit=1000");
    }

    private HttpResponse<String> get(ConfigurableApplicationContext app, String query) throws Exception {
        String port = app.getEnvironment().getProperty("local.server.port");
        return http.send(HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + "/search?" + query)).build(),
                HttpResponse.BodyHandlers.ofString());
    }

    private List<String> names(ConfigurableApplicationContext app, String q, String more) throws Exception {
        HttpResponse<String> response = get(app, "q=" + URLEncoder.encode(q, StandardCharsets.UTF_8) + more);
        assertThat(response.statusCode()).as(response.body()).isEqualTo(200);
        JsonNode answer = json.readTree(response.body());
        assertThat(answer.get("query").asString()).isEqualTo(q);
        List<String> names = new ArrayList<>();
        double previous = Double.POSITIVE_INFINITY;
        for (JsonNode hit : answer.get("packages")) {
            double score = hit.get("score").asDouble();
            assertThat(score).isBetween(-1.0, previous);
            previous = score;
            assertThat(hit.get("description").asString()).isNotBlank();
            names.add(hit.get("name").asString() + "/" + hit.get("section").asString());
        }
        return names;
    }

    @Test
    void answersSearchesOverHttpAndASecondStartEmbedsNothing() throws Exception {
        List<String> browsers;
        try (ConfigurableApplicationContext app = start()) {
            assertThat(app.getBean(PackageLoader.class).embedded()).isEqualTo(29);
            browsers = names(app, "a program to browse web pages", "&section=web&k=3");
            assertThat(browsers).hasSize(3).allMatch(name -> name.endsWith("/web"))
                    .containsAnyOf("chromium/web", "firefox-esr/web", "lynx/web");
            assertThat(names(app, "edit text files", "&k=3")).containsAnyOf("vim/editors", "nano/editors");
            assertThat(names(app, "relational database server", "&section=database&k=10"))
                    .hasSize(3).first().isIn("mariadb-server/database", "postgresql-15/database");
            assertThat(names(app, "anything", "&section=no-such-section")).isEmpty();
            for (String refused : List.of("q=%20", "q=x&k=0", "q=x&k=101", "k=3")) {
                assertThat(get(app, refused).statusCode()).as(refused).isEqualTo(400);
            }
        }
        try (ConfigurableApplicationContext app = start()) {
            assertThat(app.getBean(PackageLoader.class).embedded()).isZero();
            assertThat(names(app, "a program to browse web pages", "&section=web&k=3")).isEqualTo(browsers);
        }
    }
}
