-- Reference data for the demo: the registered couriers, stores and products.
INSERT INTO motorist (motorist_code) VALUES ('TA01'), ('TA02'), ('TA03');
INSERT INTO store (customer_code) VALUES ('ST-1001'), ('ST-1002'), ('ST-1003'), ('ST-1004');
INSERT INTO product (id_product, product_code) VALUES
  (1, 'SKU-APPLE'), (2, 'SKU-BREAD'), (3, 'SKU-MILK'), (4, 'SKU-RICE'), (5, 'SKU-SOAP');
