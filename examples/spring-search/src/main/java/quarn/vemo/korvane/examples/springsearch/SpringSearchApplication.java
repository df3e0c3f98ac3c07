package quarn.vemo.korvane.examples.springsearch;

import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

import org.springframework.boot.SpringApplication;
import org.springframework.boot.autoconfigure.SpringBootApplication;
import org.springframework.boot.context.properties.EnableConfigurationProperties;
import org.springframework.context.annotation.Bean;

/**
 * Searches Debian's package descriptions by meaning: {@code GET /search?q=...&section=...}. The descriptions are
 * embedded with MiniLM into the korvane vector store (auto-configured from {@code spring.ai.vectorstore.korvane.*})
 * on the first start; the store keeps them, so later starts embed only what is new. Run by
 * {@code scripts/spring_demo.sh}.
 */
@SpringBootApplication
@EnableConfigurationProperties(SearchProperties.class)
public class SpringSearchApplication {
    /**
     * Starts the application.
     *
     * @param args Spring Boot's arguments, e.g. {@code --server.port=8080}
     */
    public static void main(String[] args) {
        SpringApplication.run(SpringSearchApplication.class, args);
    }

    /** The threads MiniLM embeds on, one per processor; daemons, so that they never hold the JVM. */
    @Bean(destroyMethod = "shutdown")
    ExecutorService embeddingThreads() {
        return Executors.newFixedThreadPool(Runtime.getRuntime().availableProcessors(), task -> {
            Thread thread = new Thread(task, "minilm");
            thread.setDaemon(true);
            return thread;
        });
    }

    @Bean
    MiniLmEmbeddingModel embeddingModel(ExecutorService embeddingThreads) {
        return new MiniLmEmbeddingModel(embeddingThreads);
    }
}
