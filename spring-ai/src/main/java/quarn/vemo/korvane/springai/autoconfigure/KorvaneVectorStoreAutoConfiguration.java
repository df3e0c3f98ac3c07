package quarn.vemo.korvane.springai.autoconfigure;

import io.micrometer.observation.ObservationRegistry;

import org.springframework.ai.embedding.BatchingStrategy;
import org.springframework.ai.embedding.EmbeddingModel;
import org.springframework.ai.vectorstore.SpringAIVectorStoreTypes;
import org.springframework.ai.vectorstore.VectorStore;
import org.springframework.ai.vectorstore.observation.VectorStoreObservationConvention;
import org.springframework.beans.factory.ObjectProvider;
import org.springframework.boot.autoconfigure.AutoConfiguration;
import org.springframework.boot.autoconfigure.condition.ConditionalOnBean;
import org.springframework.boot.autoconfigure.condition.ConditionalOnClass;
import org.springframework.boot.autoconfigure.condition.ConditionalOnMissingBean;
import org.springframework.boot.autoconfigure.condition.ConditionalOnProperty;
import org.springframework.boot.context.properties.EnableConfigurationProperties;
import org.springframework.context.annotation.Bean;

import quarn.vemo.korvane.springai.KorvaneVectorStore;
import quarn.vemo.korvane.Metric;
import quarn.vemo.korvane.ScalarKind;
import quarn.vemo.korvane.store.DocumentStore;

/**
 * Opens a korvane {@link DocumentStore} in {@code spring.ai.vectorstore.korvane.directory} and puts a
 * {@link KorvaneVectorStore} on it, when an {@link EmbeddingModel} bean is present and
 * {@code spring.ai.vectorstore.type} is {@code korvane} or unset. The document store is closed with the context
 * (a final checkpoint, so that the next start opens without replaying). Either bean may be replaced by the
 * application's own.
 */
@AutoConfiguration
@ConditionalOnClass({DocumentStore.class, EmbeddingModel.class})
@ConditionalOnBean(EmbeddingModel.class)
@ConditionalOnProperty(name = SpringAIVectorStoreTypes.TYPE, havingValue = KorvaneVectorStoreAutoConfiguration.TYPE,
        matchIfMissing = true)
@EnableConfigurationProperties(KorvaneVectorStoreProperties.class)
public class KorvaneVectorStoreAutoConfiguration {
    /** The value of {@code spring.ai.vectorstore.type} that chooses this store. */
    public static final String TYPE = "korvane";

    /**
     * The document store, with the embedding model's dimensions unless the properties give them.
     * @throws IllegalArgumentException naming the value, for a metric, scalar kind or codes the store does not serve,
     *     or a metric or scalar kind other than an existing store's
     *
     * @param properties the settings
     * @param embeddingModel the model whose dimensions() fix the store's
     * @return the open store
     */
    @Bean(destroyMethod = "close")
    @ConditionalOnMissingBean
    public DocumentStore korvaneDocumentStore(KorvaneVectorStoreProperties properties, EmbeddingModel embeddingModel) {
        int dimensions = properties.getDimensions() > 0 ? properties.getDimensions() : embeddingModel.dimensions();
        DocumentStore.Builder builder = DocumentStore.builder();
        if (properties.getMetric() != null) {
            builder.metric(Metric.fromName(properties.getMetric()));
        }
        if (properties.getScalarKind() != null) {
            builder.scalar(ScalarKind.fromName(properties.getScalarKind()));
        }
        return builder
                .directory(properties.getDirectory())
                .codes(properties.getCodes())
                .dimensions(dimensions)
                .connectivity(properties.getConnectivity())
                .expansionAdd(properties.getExpansionAdd())
                .expansionSearch(properties.getExpansionSearch())
                .checkpointInterval(properties.getCheckpointInterval())
                .checkpointChanges(properties.getCheckpointChanges())
                .checkpointShare(properties.getCheckpointShare())
                .open();
    }

    /**
     * The vector store on the document store.
     *
     * @param store the document store
     * @param embeddingModel the model embedding documents and queries
     * @param observationRegistry Spring AI's observations, when present
     * @param convention a custom observation convention, when present
     * @param batchingStrategy how documents are grouped for the model, when the application gives one
     * @return the vector store
     */
    @Bean
    @ConditionalOnMissingBean(VectorStore.class)
    public KorvaneVectorStore korvaneVectorStore(DocumentStore store, EmbeddingModel embeddingModel,
            ObjectProvider<ObservationRegistry> observationRegistry,
            ObjectProvider<VectorStoreObservationConvention> convention,
            ObjectProvider<BatchingStrategy> batchingStrategy) {
        KorvaneVectorStore.Builder builder = KorvaneVectorStore.builder(store, embeddingModel)
                .observationRegistry(observationRegistry.getIfUnique(() -> ObservationRegistry.NOOP))
                .customObservationConvention(convention.getIfAvailable(() -> null));
        BatchingStrategy strategy = batchingStrategy.getIfAvailable();
        if (strategy != null) {
            builder.batchingStrategy(strategy);
        }
        return builder.build();
    }
}
