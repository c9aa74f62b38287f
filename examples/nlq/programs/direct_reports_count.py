boss, report = Employee.ref(), Employee.ref()
result = where(boss.manages(report)).select(boss.name, count(report).per(boss).alias("direct_reports")).to_dict()
