package quarn.vemo.korvane.examples.springsearch;

import java.nio.file.Path;

import org.springframework.boot.context.properties.ConfigurationProperties;

/**
 * Where the package list is and how much of it the application embeds ({@code korvane.demo.*}). Read once at start.
 *
 * @param packages a tab-separated file: package, section, short description, one package a line
 * @param limit about how many of its packages are embedded: every k-th line, k = lines / limit rounded up
 */
@ConfigurationProperties(prefix = "korvane.demo")
public record SearchProperties(Path packages, int limit) {
    /** Checks the values. */
    public SearchProperties {
        if (packages == null) {
            throw new IllegalArgumentException("korvane.demo.packages (the package list) must be given");
        }
        if (limit < 1) {
            throw new IllegalArgumentException("korvane.demo.limit must be at least 1, not " + limit);
        }
    }
}
