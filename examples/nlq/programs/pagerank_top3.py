n, score = org.Node.ref(), Float.ref("score")
result = where(org.pagerank()(n, score), top(3, desc(score))).select(n.name, score).to_dict()
